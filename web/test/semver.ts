// Just enough of npm's version ranges to read the "engines" fields of the
// lock: "||" alternatives of comparators (>=, >, <=, <, =), caret, tilde,
// x-ranges and hyphen ranges.
type Version = [number, number, number];

function parse(v: string): { parts: number[]; ver: Version } {
  const parts = v
    .replace(/^v/, "")
    .split("-")[0]
    .split(".")
    .filter((p) => p !== "" && p !== "x" && p !== "X" && p !== "*")
    .map(Number);
  if (parts.some(Number.isNaN)) throw new Error(`bad version ${v}`);
  return { parts, ver: [parts[0] ?? 0, parts[1] ?? 0, parts[2] ?? 0] };
}

function cmp(a: Version, b: Version): number {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] - b[i];
  return 0;
}

// The half-open interval [lo, hi) a partial version such as "14" or "1.2" covers.
function span(parts: number[], ver: Version): [Version, Version | null] {
  if (parts.length === 0) return [[0, 0, 0], null];
  if (parts.length === 1) return [ver, [ver[0] + 1, 0, 0]];
  if (parts.length === 2) return [ver, [ver[0], ver[1] + 1, 0]];
  return [ver, [ver[0], ver[1], ver[2] + 1]];
}

function comparator(c: string, v: Version): boolean {
  const m = /^(>=|<=|>|<|=|\^|~)?\s*(.*)$/.exec(c.trim());
  if (!m) throw new Error(`bad comparator ${c}`);
  const { parts, ver } = parse(m[2]);
  const [lo, hi] = span(parts, ver);
  switch (m[1]) {
    case ">=":
      return cmp(v, lo) >= 0;
    case ">":
      return hi === null ? false : cmp(v, hi) >= 0;
    case "<":
      return cmp(v, lo) < 0;
    case "<=":
      return hi === null || cmp(v, hi) < 0;
    case "^": {
      const top: Version =
        ver[0] > 0 || parts.length < 2 ? [ver[0] + 1, 0, 0]
        : ver[1] > 0 || parts.length < 3 ? [0, ver[1] + 1, 0]
        : [0, 0, ver[2] + 1];
      return cmp(v, ver) >= 0 && cmp(v, top) < 0;
    }
    case "~": {
      const top: Version = parts.length < 2 ? [ver[0] + 1, 0, 0] : [ver[0], ver[1] + 1, 0];
      return cmp(v, ver) >= 0 && cmp(v, top) < 0;
    }
    default:
      return cmp(v, lo) >= 0 && (hi === null || cmp(v, hi) < 0);
  }
}

export function satisfies(version: string, range: string): boolean {
  const v = parse(version).ver;
  return range.split("||").some((alt) => {
    const text = alt.trim();
    if (text === "" || text === "*") return true;
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
    if (hyphen) return comparator(">=" + hyphen[1], v) && comparator("<=" + hyphen[2], v);
    // "> = 16" style blanks after an operator belong to it.
    const comps = text.replace(/(>=|<=|>|<|=|\^|~)\s+/g, "$1").split(/\s+/);
    return comps.every((c) => comparator(c, v));
  });
}
