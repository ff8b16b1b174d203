// A scripted directory behind the client's dial hook, for tests that must
// not reach a real one: a few accounts and groups, answers the way an
// Active Directory gives them (in-chain membership included), failures
// injected per call, and a record of every call with its fields.
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "centre/directory/directory.h"
#include "testing/servers.h"

namespace wendrel::directory::testing {

struct FakeUser {
  std::string dn;
  std::string upn;  // userPrincipalName; empty: none
  std::string sam;  // sAMAccountName; empty: none
  std::string uac;  // userAccountControl as text; empty: none
  std::string password;
  // Another value the user is found by (a mail address, say), never
  // returned.
  std::string other;
};

class FakeDirectory {
 public:
  std::string serviceDN = "cn=svc,dc=x";
  std::string servicePassword = "svc-pw";
  std::vector<FakeUser> users;
  // Existing groups and the DNs of their (transitive) members.
  std::map<std::string, std::vector<std::string>> groups;

  // Failures, each given for every call of its kind while set.
  std::optional<Cause> dialFailure;
  std::optional<Cause> startTLSFailure;
  // A failure for one search, or nothing to answer it as the directory
  // would; count is the search's number over all connections, 1 first.
  std::function<std::optional<Cause>(const SearchRequest&, int count)> searchFailure;
  // A failure for one bind, or nothing; count is the bind's number over all
  // connections, 1 first.
  std::function<std::optional<Cause>(const std::string& dn, int count)> bindFailure;

  // What the client did, in order: "dial", "starttls", "bind <dn>",
  // "search <base> <filter>", "close".
  std::vector<std::string> calls;
  std::vector<SearchRequest> searches;
  std::vector<TLSConfig> dialTLS;
  int dials = 0;   // connections opened
  int closes = 0;  // connections closed
  int bindCount = 0;

  // A client dialling this directory.
  Client client() {
    Client c;
    c.dial = hook();
    return c;
  }
  DialFunc hook() {
    return [this](const Config&, const TLSConfig& tls) -> std::expected<std::unique_ptr<Conn>, Cause> {
      calls.push_back("dial");
      dialTLS.push_back(tls);
      if (dialFailure) return std::unexpected(*dialFailure);
      ++dials;
      return std::make_unique<conn>(*this);
    };
  }

  static Cause result(int code) {
    return Cause{.cls = Cause::Class::Result, .code = code,
                 .text = "LDAP result code " + std::to_string(code)};
  }
  static Cause of(Cause::Class cls, std::string text = "injected") {
    return Cause{.cls = cls, .code = 0, .text = std::move(text)};
  }

 private:
  static constexpr std::string_view kInChain = "(member:1.2.840.113556.1.4.1941:=";

  class conn : public Conn {
   public:
    explicit conn(FakeDirectory& d) : d_(d) {}
    std::expected<void, Cause> Bind(const std::string& dn, const std::string& password) override {
      d_.calls.push_back("bind " + dn);
      if (d_.bindFailure) {
        if (auto c = d_.bindFailure(dn, ++d_.bindCount)) return std::unexpected(*c);
      }
      if (dn == d_.serviceDN && password == d_.servicePassword) return {};
      for (const auto& u : d_.users) {
        if (u.dn == dn && u.password == password && !password.empty()) return {};
      }
      return std::unexpected(result(49));
    }
    std::expected<std::vector<Entry>, Cause> Search(const SearchRequest& req) override {
      d_.calls.push_back("search " + req.baseDN + " " + req.filter);
      d_.searches.push_back(req);
      if (d_.searchFailure) {
        if (auto c = d_.searchFailure(req, static_cast<int>(d_.searches.size()))) return std::unexpected(*c);
      }
      if (req.filter.starts_with(kInChain)) return member(req);
      if (req.filter == "(objectClass=group)") {
        if (!d_.groups.contains(req.baseDN)) return std::unexpected(result(32));
        return std::vector<Entry>{Entry{req.baseDN, {}}};
      }
      std::vector<Entry> out;
      for (const auto& u : d_.users) {
        if (named(req.filter, u.sam) || named(req.filter, u.upn) || named(req.filter, u.other)) {
          out.push_back(entryOf(u));
        }
      }
      if (req.sizeLimit > 0 && out.size() > static_cast<size_t>(req.sizeLimit)) {
        return std::unexpected(result(4));
      }
      return out;
    }
    std::expected<void, Cause> StartTLS(const TLSConfig&) override {
      d_.calls.push_back("starttls");
      if (d_.startTLSFailure) return std::unexpected(*d_.startTLSFailure);
      return {};
    }
    void Close() override {
      if (closed_) return;
      closed_ = true;
      ++d_.closes;
      d_.calls.push_back("close");
    }

   private:
    // The filter asks for this value of some attribute.
    static bool named(const std::string& filter, const std::string& value) {
      return !value.empty() && filter.find("=" + EscapeLogin(value) + ")") != std::string::npos;
    }
    static Entry entryOf(const FakeUser& u) {
      Entry e{u.dn, {}};
      if (!u.upn.empty()) e.attributes["userPrincipalName"] = {u.upn};
      if (!u.sam.empty()) e.attributes["sAMAccountName"] = {u.sam};
      if (!u.uac.empty()) e.attributes["userAccountControl"] = {u.uac};
      return e;
    }
    std::expected<std::vector<Entry>, Cause> member(const SearchRequest& req) {
      auto g = d_.groups.find(req.baseDN);
      if (g == d_.groups.end()) return std::unexpected(result(32));
      for (const auto& dn : g->second) {
        std::string want = std::string(kInChain) + EscapeFilterValue(dn) + ")";
        if (req.filter == want) return std::vector<Entry>{Entry{req.baseDN, {}}};
      }
      return std::vector<Entry>{};
    }
    FakeDirectory& d_;
    bool closed_ = false;
  };
};

// The test directory scripts/test starts (testing/ldap/slapd-up), read from
// the folder WENDREL_TEST_LDAP names.
struct Slapd {
  std::string dir;
  std::string ldapURL;   // ldap://127.0.0.1:P1, StartTLS offered
  std::string ldapsURL;  // ldaps://127.0.0.1:P2
  std::string caPEM;     // the CA of the server's certificate

  static constexpr char kBase[] = "dc=wendrel,dc=test";
  static constexpr char kServiceDN[] = "cn=svc-wendrel,ou=people,dc=wendrel,dc=test";
  static constexpr char kServicePassword[] = "svc-password";
  static constexpr char kAdmins[] = "cn=wendrel-admins,ou=groups,dc=wendrel,dc=test";
  static constexpr char kOperators[] = "cn=wendrel-operators,ou=groups,dc=wendrel,dc=test";
  static constexpr char kReaders[] = "cn=wendrel-readonly,ou=groups,dc=wendrel,dc=test";

  // Settings for this server over ldaps://, trusting its CA, with the three
  // groups mapped.
  Config config() const {
    Config c;
    c.enabled = true;
    c.url = ldapsURL;
    c.caCertPEM = caPEM;
    c.baseDN = kBase;
    c.bindDN = kServiceDN;
    c.adminGroups = {kAdmins};
    c.operatorGroups = {kOperators};
    c.readOnlyGroups = {kReaders};
    return c;
  }

  // The server of WENDREL_TEST_LDAP; nullopt when it is unset.
  static std::optional<Slapd> FromEnv() {
    auto dir = ::wendrel::testing::ServerURL("WENDREL_TEST_LDAP");
    if (!dir) return std::nullopt;
    auto read = [&](const char* name) {
      std::ifstream in(*dir + "/" + name);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    return Slapd{*dir, std::string(TrimSpace(read("ldap.url"))),
                 std::string(TrimSpace(read("ldaps.url"))), read("ca.pem")};
  }
};

// The real dial, with one change on the way: slapd does not evaluate Active
// Directory's in-chain matching rule (such a search finds nothing), so the
// membership filter is sent as a plain (member=<dn>) test instead.
inline DialFunc DialRewritingInChain() {
  class rewriting : public Conn {
   public:
    explicit rewriting(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
    std::expected<void, Cause> Bind(const std::string& dn, const std::string& pw) override {
      return inner_->Bind(dn, pw);
    }
    std::expected<std::vector<Entry>, Cause> Search(const SearchRequest& req) override {
      static constexpr std::string_view kInChain = "(member:1.2.840.113556.1.4.1941:=";
      if (!req.filter.starts_with(kInChain)) return inner_->Search(req);
      SearchRequest plain = req;
      plain.filter = "(member=" + req.filter.substr(kInChain.size());
      return inner_->Search(plain);
    }
    std::expected<void, Cause> StartTLS(const TLSConfig& tls) override {
      return inner_->StartTLS(tls);
    }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<Conn> inner_;
  };
  return [](const Config& cfg, const TLSConfig& tls) -> std::expected<std::unique_ptr<Conn>, Cause> {
    auto conn = DialLDAP(cfg, tls);
    if (!conn) return std::unexpected(std::move(conn).error());
    return std::make_unique<rewriting>(std::move(*conn));
  };
}

}  // namespace wendrel::directory::testing

// Declares `slapd`, the test directory, or skips the test when none runs
// (and fails it under CI=true).
#define WENDREL_TEST_SLAPD(slapd)                                                    \
  auto slapd##_opt_ = ::wendrel::directory::testing::Slapd::FromEnv();                \
  if (!slapd##_opt_) {                                                                \
    if (::wendrel::testing::InCI()) FAIL() << "WENDREL_TEST_LDAP is not set under CI"; \
    GTEST_SKIP() << "WENDREL_TEST_LDAP is not set";                                   \
  }                                                                                   \
  const ::wendrel::directory::testing::Slapd& slapd = *slapd##_opt_
