// A windowed table with optional row selection (by key, so a selection
// survives reloads of the fleet).
import type { ComponentChildren } from "preact";
import { VirtualList } from "./kit";

export const TABLE_ROW_PX = 32;

export interface Column<T> {
  label: string;
  cls: string; // column class, sets the width in the style sheet
  cell(row: T): ComponentChildren;
  title?(row: T): string | undefined;
}

interface Props<T> {
  rows: readonly T[];
  rowKey(row: T): string;
  columns: Column<T>[];
  // data-* attribute naming each row: [attribute, value].
  rowHook?(row: T): [string, string];
  onOpen?(row: T): void;
  selected?: ReadonlySet<string>;
  onSelectedChange?(next: Set<string>): void;
  empty: string;
  class?: string;
}

export function DataTable<T>({ rows, rowKey, columns, rowHook, onOpen, selected, onSelectedChange, empty, class: cls }: Props<T>) {
  const selectable = !!selected && !!onSelectedChange;
  const all = selectable && rows.length > 0 && rows.every((r) => selected!.has(rowKey(r)));
  const toggleAll = () => onSelectedChange!(all ? new Set() : new Set(rows.map(rowKey)));
  const toggle = (k: string) => {
    const next = new Set(selected);
    if (next.has(k)) next.delete(k);
    else next.add(k);
    onSelectedChange!(next);
  };
  return (
    <div class={`table ${cls ?? ""}`}>
      <div class="thead">
        {selectable && (
          <span class="c-sel">
            <input type="checkbox" aria-label="Select all" checked={all} onChange={toggleAll} />
          </span>
        )}
        {columns.map((c) => (
          <span key={c.label} class={c.cls}>
            {c.label}
          </span>
        ))}
      </div>
      {rows.length === 0 ? (
        <div class="frame empty muted">{empty}</div>
      ) : (
        <VirtualList
          class="tbody"
          items={rows}
          rowHeight={TABLE_ROW_PX}
          itemKey={rowKey}
          row={(r) => {
            const k = rowKey(r);
            const hook = rowHook?.(r);
            const attrs = hook ? { [`data-${hook[0]}`]: hook[1] } : {};
            return (
              <div class={`tr${selected?.has(k) ? " sel" : ""}${onOpen ? " link" : ""}`} {...attrs} onClick={() => onOpen?.(r)}>
                {selectable && (
                  <span class="c-sel" onClick={(e) => e.stopPropagation()}>
                    <input type="checkbox" aria-label={`Select ${k}`} checked={selected!.has(k)} onChange={() => toggle(k)} />
                  </span>
                )}
                {columns.map((c) => (
                  <span key={c.label} class={c.cls} title={c.title?.(r)}>
                    {c.cell(r)}
                  </span>
                ))}
              </div>
            );
          }}
        />
      )}
    </div>
  );
}
