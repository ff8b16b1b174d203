// Writes src/api/records.gen.ts: a TypeScript interface for every record the
// centre declares with WENDREL_JSON in the headers below, so that the
// console reads the same members, in the same shape, that the centre writes.
//
//   node scripts/gen-types.mjs          rewrite the file
//   node scripts/gen-types.mjs --check  exit 1 when the file is out of date
//
// A Vitest case runs the check, so a record changed in C++ without running
// this fails the web tests.
//
// Shapes follow the codec: a member left out when empty is optional; a plain
// list or map that is empty is written as null; std::optional without
// "left out when empty" may be null; records and times are always written.
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
export const outFile = path.resolve(here, "../src/api/records.gen.ts");

// Headers whose records the console reads, in the order they are written out.
export const HEADERS = [
  "api/types/meta.h",
  "api/types/host_spec.h",
  "api/types/host_status.h",
  "api/types/cluster.h",
  "api/types/vm.h",
  "api/types/objects.h",
  "api/types/library.h",
  "api/types/operations.h",
  "api/types/runbooks.h",
  "centre/store/store.h",
  "centre/rest/settings.h",
];

// The text from start up to the bracket that closes the one just before
// start.
function enclosed(text, start, open, close) {
  let depth = 1;
  let i = start;
  while (i < text.length && depth > 0) {
    if (text[i] === open) depth++;
    else if (text[i] === close) depth--;
    i++;
  }
  return text.slice(start, i - 1);
}

// The C++ struct bodies of one header: name -> { member -> C++ type }.
function structs(text) {
  const out = new Map();
  const re = /\bstruct\s+([A-Za-z_]\w*)\s*(?::[^{]*)?\{/g;
  let m;
  while ((m = re.exec(text))) out.set(m[1], members(enclosed(text, re.lastIndex, "{", "}")));
  return out;
}

function stripComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/\/\/[^\n]*/g, "");
}

// Member declarations at the top level of a struct body. Functions, nested
// blocks and static members are skipped.
function members(body) {
  const fields = new Map();
  let depth = 0;
  let stmt = "";
  for (const ch of body) {
    if (ch === "{") depth++;
    if (ch === "}") {
      depth--;
      if (depth === 0) stmt = "";
      continue;
    }
    if (depth > 0) continue;
    if (ch === ";") {
      declare(stmt.trim(), fields);
      stmt = "";
    } else {
      stmt += ch;
    }
  }
  return fields;
}

function declare(stmt, fields) {
  const s = stmt.replace(/\s+/g, " ").trim();
  if (!s || /^(static|using|friend|enum|struct|template|public|private)\b/.test(s)) return;
  // Declarators at top-level commas, each without its initializer.
  const parts = templateArgs(s).map((p) => p.replace(/\s*=.*$/s, "").trim());
  if (parts.some((p) => /[()]/.test(p))) return;
  const first = parts[0].match(/^(.*\S)\s+([A-Za-z_]\w*)$/);
  if (!first) return;
  const type = first[1];
  fields.set(first[2], type);
  for (const p of parts.slice(1)) if (/^[A-Za-z_]\w*$/.test(p)) fields.set(p, type);
}

// WENDREL_JSON(Record, F("json", &R::member[, options]), ...) declarations.
function jsonDecls(text) {
  const out = [];
  const re = /WENDREL_JSON\(\s*([A-Za-z_]\w*)\s*,/g;
  let m;
  while ((m = re.exec(text))) {
    const args = enclosed(text, re.lastIndex, "(", ")");
    const fields = [];
    const fre = /F\(\s*"([^"]+)"\s*,\s*&R::(\w+)\s*(?:,\s*([^)]*))?\)/g;
    let f;
    while ((f = fre.exec(args))) {
      const opts = (f[3] || "").split("|").map((o) => o.trim()).filter(Boolean);
      fields.push({ json: f[1], member: f[2], omitEmpty: opts.includes("OmitEmpty"), never: opts.includes("Never") });
    }
    out.push({ record: m[1], fields });
  }
  return out;
}

// Splits "A, B" at top-level commas inside template arguments.
function templateArgs(s) {
  const args = [];
  let depth = 0;
  let cur = "";
  for (const c of s) {
    if (c === "<") depth++;
    if (c === ">") depth--;
    if (c === "," && depth === 0) {
      args.push(cur.trim());
      cur = "";
    } else cur += c;
  }
  if (cur.trim()) args.push(cur.trim());
  return args;
}

function unwrap(type, name) {
  const m = type.match(new RegExp(`^(?:std::)?${name}<(.*)>$`));
  return m ? templateArgs(m[1]) : null;
}

// The TypeScript type of a C++ member type, and whether the codec writes
// null for it when it is empty or absent.
function tsType(cpp, known) {
  const t = cpp.replace(/^const /, "").replace(/\b(wendrel::)?(types|store|json)::/g, "").trim();
  let a;
  if ((a = unwrap(t, "optional"))) {
    const inner = tsType(a[0], known);
    return { ts: inner.ts, nullable: true };
  }
  if ((a = unwrap(t, "vector"))) {
    return { ts: `${paren(tsType(a[0], known).ts)}[]`, nullable: true };
  }
  if ((a = unwrap(t, "map"))) {
    return { ts: `Record<string, ${tsType(a[1], known).ts}>`, nullable: true };
  }
  if (/^(std::)?string$/.test(t) || t === "Time" || t === "Bytes") return { ts: "string" };
  if (/^(u?int(8|16|32|64)_t|int|unsigned|long|double|float|size_t)$/.test(t)) return { ts: "number" };
  if (t === "bool") return { ts: "boolean" };
  if (t === "Raw") return { ts: "unknown" };
  if (known.has(t)) return { ts: t };
  throw new Error(`no TypeScript type for C++ type ${cpp}`);
}

function paren(ts) {
  return /[| ]/.test(ts) ? `(${ts})` : ts;
}

export function generate() {
  const decls = [];
  const cppStructs = new Map();
  for (const rel of HEADERS) {
    const text = stripComments(readFileSync(path.join(repoRoot, rel), "utf8"));
    for (const [k, v] of structs(text)) cppStructs.set(k, v);
    for (const d of jsonDecls(text)) decls.push({ ...d, header: rel });
  }
  const known = new Set(decls.map((d) => d.record));
  let out =
    "// Generated by scripts/gen-types.mjs from the centre's record declarations;\n" +
    "// do not edit. Run `node scripts/gen-types.mjs` in web/ after changing one.\n";
  let header = "";
  for (const d of decls) {
    if (d.header !== header) {
      header = d.header;
      out += `\n// ${header}\n`;
    }
    const cpp = cppStructs.get(d.record);
    if (!cpp) throw new Error(`struct ${d.record} not found in ${d.header}`);
    out += `export interface ${d.record} {\n`;
    for (const f of d.fields) {
      if (f.never) continue;
      const cppType = cpp.get(f.member);
      if (!cppType) throw new Error(`member ${d.record}::${f.member} not found`);
      const t = tsType(cppType, known);
      const optional = f.omitEmpty;
      const nullable = t.nullable && !f.omitEmpty;
      out += `  ${f.json}${optional ? "?" : ""}: ${t.ts}${nullable ? " | null" : ""};\n`;
    }
    out += "}\n";
  }
  return out;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const text = generate();
  if (process.argv.includes("--check")) {
    const have = readFileSync(outFile, "utf8");
    if (have !== text) {
      console.error("src/api/records.gen.ts is out of date: run `node scripts/gen-types.mjs` in web/");
      process.exit(1);
    }
  } else {
    writeFileSync(outFile, text);
  }
}
