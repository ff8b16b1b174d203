// The migration list's page size, kept in "wendrel.migrationPageSize".
import { loadMigrationPageSize, saveMigrationPageSize } from "../../state/storage";
import { pageSizeOf } from "./bodies";

export function storedPageSize(): number {
  return pageSizeOf(loadMigrationPageSize());
}

export function choosePageSize(n: number): number {
  const size = pageSizeOf(n);
  saveMigrationPageSize(size);
  return size;
}
