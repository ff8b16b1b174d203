// Helpers for the conversion tests: a filler that gives every member of a
// record a distinct non-zero value, and a checker that walks a record and
// its message side by side by the naming rule (a member's words in lower
// case joined by underscores) and reports every value that did not arrive.
//
// Together they test the "copied unchanged" rule for every member at once,
// including members added later: a new member that the conversions forget
// shows up as a problem without anyone writing a new case.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace wendrel::proto::testsupport {

namespace pb = google::protobuf;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

// The field name a member pairs with. A run of capitals is one word, and so
// are the few mixed-case words the system spells as one.
inline std::string SnakeName(std::string_view member) {
  static constexpr std::string_view kWords[] = {"HyperV", "S2D", "VNICs", "VMs",
                                                "CPUs",   "MHz", "IPv4"};
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto lowerOrDigit = [](char c) {
    return std::islower(static_cast<unsigned char>(c)) != 0 ||
           std::isdigit(static_cast<unsigned char>(c)) != 0;
  };
  std::vector<std::string> words;
  size_t i = 0;
  while (i < member.size()) {
    size_t j = i;
    for (std::string_view w : kWords) {
      // The first letter may be lower case at the start of a name
      // ("hyperVInstalled").
      if (member.size() - i >= w.size() &&
          std::tolower(static_cast<unsigned char>(member[i])) ==
              std::tolower(static_cast<unsigned char>(w[0])) &&
          member.substr(i + 1, w.size() - 1) == w.substr(1) &&
          (i + w.size() == member.size() || !lowerOrDigit(member[i + w.size()]))) {
        j = i + w.size();
        break;
      }
    }
    if (j == i) {
      j = i + 1;
      if (upper(member[i]) && j < member.size() && upper(member[j])) {
        while (j < member.size() &&
               (upper(member[j]) || std::isdigit(static_cast<unsigned char>(member[j]))))
          ++j;
        // "OSDisk": the last capital starts the next word.
        if (j < member.size() && lowerOrDigit(member[j])) --j;
      } else {
        while (j < member.size() && lowerOrDigit(member[j])) ++j;
      }
    }
    std::string word(member.substr(i, j - i));
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    words.push_back(std::move(word));
    i = j;
  }
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += '_';
    out += w;
  }
  return out;
}

// Gives every member a distinct value that is not its zero value: strings
// are the member's path (so a leak is easy to spot in the wire bytes),
// numbers count up, bools are true, times are distinct UTC instants with
// nanoseconds, optionals are set, lists have two elements and maps two
// entries.
class Filler {
 public:
  template <class T>
  void Fill(T& v, const std::string& path) {
    if constexpr (json::JsonRecord<T>) {
      std::apply([&](const auto&... f) { (Fill(v.*(f.member), join(path, f.name)), ...); },
                 jsonFields(&v));
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = path;
    } else if constexpr (std::is_same_v<T, bool>) {
      v = true;
    } else if constexpr (std::is_integral_v<T>) {
      v = static_cast<T>(++n_);
    } else if constexpr (std::is_same_v<T, Time>) {
      ++n_;
      v = Time::FromUnix(1'700'000'000 + n_ * 1000, static_cast<int32_t>(n_ * 1001), 0);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      v = Bytes(path + std::string("\0\xff", 2));
    } else if constexpr (json::IsOptional<T>::value) {
      v.emplace();
      Fill(*v, path);
    } else if constexpr (IsVector<T>::value) {
      v.resize(2);
      for (size_t i = 0; i < v.size(); ++i) Fill(v[i], path + "[" + std::to_string(i) + "]");
    } else if constexpr (IsStringMap<T>::value) {
      for (int i = 0; i < 2; ++i)
        Fill(v[path + "#" + std::to_string(i)], path + "{" + std::to_string(i) + "}");
    } else {
      static_assert(sizeof(T) == 0, "no filler for this member type");
    }
  }

 private:
  static std::string join(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
  }
  int64_t n_ = 0;
};

template <class T>
T Filled() {
  T v{};
  Filler f;
  f.Fill(v, "");
  return v;
}

// "" when two records encode alike, else where their JSON forms part.
template <class T>
std::string Diff(const T& want, const T& got) {
  const std::string a = json::Encode(want), b = json::Encode(got);
  if (a == b) return {};
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const size_t from = i > 60 ? i - 60 : 0;
  return "from byte " + std::to_string(i) + "\n  want ..." + a.substr(from, 160) + "\n  got  ..." +
         b.substr(from, 160);
}

// Walks a record and the message it was converted to (or from) together.
class Checker {
 public:
  // Member paths without list indices ("spec.windowsLicence.targetEditions")
  // that are not compared: members that never cross, and members carried
  // in another form that a test checks on its own. Their field, if any,
  // counts as covered.
  std::set<std::string> skip;
  // Member name to field name, for the members carried under another name.
  std::map<std::string, std::string> renamed;
  std::vector<std::string> problems;

  template <class T>
  void Record(const T& rec, const pb::Message& msg, const std::string& path = "") {
    const pb::Descriptor* d = msg.GetDescriptor();
    std::set<const pb::FieldDescriptor*> seen;
    std::apply(
        [&](const auto&... f) { (member(rec.*(f.member), f.name, msg, d, seen, path), ...); },
        jsonFields(&rec));
    for (int i = 0; i < d->field_count(); ++i) {
      if (!seen.count(d->field(i)))
        problems.push_back(d->full_name() + "." + d->field(i)->name() + " has no member (at " +
                           path + ")");
    }
  }

 private:
  static std::string join(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
  }
  static std::string withoutIndices(const std::string& path) {
    std::string out;
    int depth = 0;
    for (char c : path) {
      if (c == '[') ++depth;
      if (depth == 0) out += c;
      if (c == ']') --depth;
    }
    return out;
  }

  template <class M>
  void member(const M& v, std::string_view name, const pb::Message& msg, const pb::Descriptor* d,
              std::set<const pb::FieldDescriptor*>& seen, const std::string& path) {
    const std::string p = join(path, name);
    auto r = renamed.find(std::string(name));
    const std::string fieldName = r != renamed.end() ? r->second : SnakeName(name);
    const pb::FieldDescriptor* fd = d->FindFieldByName(fieldName);
    if (fd != nullptr) seen.insert(fd);
    if (skip.count(withoutIndices(p))) return;
    if (fd == nullptr) {
      problems.push_back(p + ": no field " + d->full_name() + "." + fieldName);
      return;
    }
    value(v, msg, fd, p);
  }

  void problem(const std::string& p, const std::string& what) {
    problems.push_back(p + ": " + what);
  }

  template <class M>
  void value(const M& v, const pb::Message& msg, const pb::FieldDescriptor* fd,
             const std::string& p) {
    const pb::Reflection* r = msg.GetReflection();
    if constexpr (json::IsOptional<M>::value) {
      using V = typename M::value_type;
      if constexpr (IsVector<V>::value || IsStringMap<V>::value) {
        // Lists and maps have no presence on the wire: unset is empty.
        value(v ? *v : V{}, msg, fd, p);
      } else {
        if (!fd->has_presence()) return problem(p, "optional member, field without presence");
        if (r->HasField(msg, fd) != v.has_value())
          return problem(p, v ? "set but the field is absent" : "unset but the field is present");
        if (v) scalarOrRecord(*v, msg, fd, p, /*checkPresence=*/false);
      }
    } else if constexpr (IsVector<M>::value) {
      if (!fd->is_repeated()) return problem(p, "list member, single field");
      if (r->FieldSize(msg, fd) != static_cast<int>(v.size()))
        return problem(p, "has " + std::to_string(v.size()) + " elements, the field " +
                              std::to_string(r->FieldSize(msg, fd)));
      for (size_t i = 0; i < v.size(); ++i) {
        const std::string pi = p + "[" + std::to_string(i) + "]";
        const int idx = static_cast<int>(i);
        using E = typename M::value_type;
        if constexpr (json::JsonRecord<E>) {
          Record(v[i], r->GetRepeatedMessage(msg, fd, idx), pi);
        } else if constexpr (std::is_same_v<E, std::string>) {
          if (r->GetRepeatedString(msg, fd, idx) != v[i]) problem(pi, "differs");
        } else {
          static_assert(sizeof(E) == 0, "no check for this list element type");
        }
      }
    } else if constexpr (IsStringMap<M>::value) {
      if constexpr (std::is_same_v<typename M::mapped_type, std::string>) {
        if (!fd->is_map()) return problem(p, "map member, field not a map");
        std::map<std::string, std::string> got;
        for (int i = 0; i < r->FieldSize(msg, fd); ++i) {
          const pb::Message& e = r->GetRepeatedMessage(msg, fd, i);
          const pb::Reflection* er = e.GetReflection();
          got[er->GetString(e, e.GetDescriptor()->map_key())] =
              er->GetString(e, e.GetDescriptor()->map_value());
        }
        if (got != std::map<std::string, std::string>(v.begin(), v.end()))
          problem(p, "map differs");
      } else {
        problem(p, "no check for maps of this value type");
      }
    } else {
      scalarOrRecord(v, msg, fd, p, /*checkPresence=*/true);
    }
  }

  template <class M>
  void scalarOrRecord(const M& v, const pb::Message& msg, const pb::FieldDescriptor* fd,
                      const std::string& p, bool checkPresence) {
    const pb::Reflection* r = msg.GetReflection();
    if (fd->is_repeated()) return problem(p, "single member, repeated field");
    if constexpr (json::JsonRecord<M>) {
      if (fd->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
        return problem(p, "record member, scalar field");
      // A record held by value always travels, empty or not.
      if (checkPresence && !r->HasField(msg, fd)) return problem(p, "record member, field absent");
      Record(v, r->GetMessage(msg, fd), p);
    } else if constexpr (std::is_same_v<M, Time>) {
      if (fd->message_type() != google::protobuf::Timestamp::descriptor())
        return problem(p, "time member, field not a Timestamp");
      if (v.IsZero()) {
        if (r->HasField(msg, fd)) problem(p, "zero time, Timestamp present");
        return;
      }
      if (!r->HasField(msg, fd)) return problem(p, "time set, Timestamp absent");
      const auto& ts = static_cast<const google::protobuf::Timestamp&>(r->GetMessage(msg, fd));
      if (ts.seconds() != v.Unix() || ts.nanos() != v.Nanosecond()) problem(p, "time differs");
    } else if constexpr (std::is_same_v<M, std::string>) {
      if (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) return;  // enumeration tables
      if (fd->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING)
        return problem(p, "text member, field not a string");
      if (r->GetString(msg, fd) != v) problem(p, "differs: \"" + r->GetString(msg, fd) + "\"");
    } else if constexpr (std::is_same_v<M, Bytes>) {
      if (fd->type() != pb::FieldDescriptor::TYPE_BYTES)
        return problem(p, "bytes member, field not bytes");
      if (r->GetString(msg, fd) != v.str()) problem(p, "bytes differ");
    } else if constexpr (std::is_same_v<M, bool>) {
      if (fd->cpp_type() != pb::FieldDescriptor::CPPTYPE_BOOL)
        return problem(p, "bool member, field not bool");
      if (r->GetBool(msg, fd) != v) problem(p, "differs");
    } else if constexpr (std::is_integral_v<M>) {
      switch (fd->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32:
          if (r->GetInt32(msg, fd) != static_cast<int32_t>(v)) problem(p, "differs");
          break;
        case pb::FieldDescriptor::CPPTYPE_INT64:
          if (sizeof(M) == 8 && std::is_unsigned_v<M>) problem(p, "unsigned member, signed field");
          if (r->GetInt64(msg, fd) != static_cast<int64_t>(v)) problem(p, "differs");
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          if (std::is_signed_v<M>) problem(p, "signed member, unsigned field");
          if (r->GetUInt64(msg, fd) != static_cast<uint64_t>(v)) problem(p, "differs");
          break;
        default:
          problem(p, "integer member, field of another type");
      }
    } else {
      static_assert(sizeof(M) == 0, "no check for this member type");
    }
  }
};

}  // namespace wendrel::proto::testsupport
