// Records kept whole as a JSONB document under a text key: templates,
// blueprints, cluster update runs and the five operation documents. The
// store never looks inside them; these helpers read and write the whole
// document and word every failure after the record's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "centre/store/postgres/pg.h"

namespace wendrel::store::pg {

// How a kind of document names itself in errors: "get vm template: …",
// "list vm templates: …".
struct DocKind {
  std::string_view what;    // "vm template"
  std::string_view plural;  // "vm templates"
  // Whether a list's decode failure names the row's key:
  // unmarshal vm template "win2022": …
  bool listNamesKey = false;
};

// Puts the key column back into a record read from its document, for the
// kinds whose key overrides the name or ID inside the document.
template <class T>
using SetKey = void (*)(T&, const std::string&);

// Runs a put or delete: "<verb> <what>: <cause>" on failure.
inline Status docExec(const Context& ctx, Pool& pool, const Statement& st,
                      std::initializer_list<Param> params, std::string_view verb,
                      const DocKind& kind) {
  if (auto r = pool.Exec(ctx, st, params); !r) {
    return Fail(std::move(r).error().Wrap(std::string(verb) + " " + std::string(kind.what)));
  }
  return Ok();
}

// Reads the document (one column) of the row with the exact key.
template <class T>
Result<std::optional<T>> docGet(const Context& ctx, Pool& pool, const Statement& st,
                                const DocKind& kind, const std::string& key,
                                SetKey<T> setKey = nullptr) {
  auto rows = pool.Exec(ctx, st, {Text(key)});
  if (!rows) return Fail(std::move(rows).error().Wrap("get " + std::string(kind.what)));
  if (rows->size() == 0) return std::optional<T>();
  T rec{};
  if (auto d = json::Decode(rows->text(0, 0), rec); !d)
    return Fail(std::move(d).error().Wrap("unmarshal " + std::string(kind.what)));
  if (setKey) setKey(rec, key);
  return std::optional<T>(std::move(rec));
}

// Reads key and document of every row, in the statement's order. The first
// document that does not decode ends the list.
template <class T>
Result<std::vector<T>> docList(const Context& ctx, Pool& pool, const Statement& st,
                               const DocKind& kind, SetKey<T> setKey = nullptr) {
  auto rows = pool.Exec(ctx, st, {});
  if (!rows) return Fail(std::move(rows).error().Wrap("list " + std::string(kind.plural)));
  std::vector<T> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    const std::string key = rows->str(i, 0);
    T rec{};
    if (auto d = json::Decode(rows->text(i, 1), rec); !d) {
      std::string prefix = "unmarshal " + std::string(kind.what);
      if (kind.listNamesKey) prefix += " " + GoQuote(key);
      return Fail(std::move(d).error().Wrap(prefix));
    }
    if (setKey) setKey(rec, key);
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace wendrel::store::pg
