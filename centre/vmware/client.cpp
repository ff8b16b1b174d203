// Connect and the session's operations: the vim25 calls in order, each
// answer parsed once and converted in place.
#include <fmt/format.h>

#include "base/unicode.h"
#include "centre/vmware/convert.h"
#include "centre/vmware/soap.h"
#include "centre/vmware/transport.h"
#include "centre/vmware/vmware.h"
#include "centre/vmware/xml.h"

namespace wendrel::vmware {

namespace {

using soap::Elem;
using soap::MoRef;
using soap::Ref;
using types::VMwareVM;

// Counted on the steady clock, so a change of the system time does not move a deadline.
Deadline after(Duration d) { return std::chrono::steady_clock::now() + d; }

// The parts of the service content the client uses.
struct Service {
  MoRef rootFolder, propertyCollector, viewManager, sessionManager;
  std::string aboutName, apiType, version, build;
};

// One conversation with a server. Start must succeed before the other operations, because it fills
// in the service references that they name in their requests. Nothing here takes a lock.
class Session {
 public:
  Session(std::string url, TlsCheck check) : transport_(std::move(url), std::move(check)) {}

  Transport& transport() { return transport_; }
  const Service& service() const { return service_; }

  // One call: the operation's element in an envelope, its answer parsed.
  Outcome<soap::Answer> Call(const Context& ctx, Deadline deadline, const std::string& operation) {
    // A failure of the transport is passed on unchanged. Otherwise ReadAnswer judges the reply,
    // from the HTTP status and the body together.
    auto reply = transport_.Post(ctx, deadline, soap::Envelope(operation));
    if (!reply) return std::unexpected(std::move(reply).error());
    return soap::ReadAnswer(reply->status, reply->body);
  }

  // Makes two calls under one deadline: the service content, which vim25 gives without a login,
  // and then the login itself.
  Outcome<void> Start(const Context& ctx, Deadline deadline, std::string_view user,
                      std::string_view password) {
    auto sc = Call(ctx, deadline,
                   "<RetrieveServiceContent xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">"
                   "ServiceInstance</_this></RetrieveServiceContent>");
    if (!sc) return std::unexpected(std::move(sc).error());
    xmlNode* rv = soap::ReturnVal(*sc);
    service_.rootFolder = soap::ReadRef(xml::Child(rv, "rootFolder"));
    service_.propertyCollector = soap::ReadRef(xml::Child(rv, "propertyCollector"));
    service_.viewManager = soap::ReadRef(xml::Child(rv, "viewManager"));
    service_.sessionManager = soap::ReadRef(xml::Child(rv, "sessionManager"));
    xmlNode* about = xml::Child(rv, "about");
    service_.aboutName = xml::ChildText(about, "name");
    service_.apiType = xml::ChildText(about, "apiType");
    service_.version = xml::ChildText(about, "version");
    service_.build = xml::ChildText(about, "build");
    // Login is addressed to the session manager and Retrieve to the property collector, so a
    // server that names either one not at all is turned down before the password is sent.
    if (service_.sessionManager.value.empty() || service_.propertyCollector.value.empty())
      return Failed(Condition::None, "the server's service content names no session manager");
    auto login = Call(ctx, deadline,
                      "<Login xmlns=\"urn:vim25\">" + Ref("_this", service_.sessionManager) +
                          Elem("userName", user) + Elem("password", password) + "</Login>");
    if (!login) return std::unexpected(std::move(login).error());
    // Set only after the login has succeeded, so a failed one leaves nothing for Logout to do.
    loggedIn_ = true;
    return {};
  }

  void Logout(const Context& ctx, Deadline deadline) {
    if (!loggedIn_) return;
    // Cleared before the call, so a second Logout sends nothing even when the first one failed.
    // The answer is ignored.
    loggedIn_ = false;
    (void)Call(ctx, deadline, "<Logout xmlns=\"urn:vim25\">" + Ref("_this", service_.sessionManager) +
                                  "</Logout>");
  }

  // The view lives on the server, so the caller has to hand it to DestroyView once the last page
  // has been read. recursive takes in the objects at every depth below the root folder.
  Outcome<MoRef> CreateView(const Context& ctx, std::initializer_list<std::string_view> types) {
    std::string op = "<CreateContainerView xmlns=\"urn:vim25\">" + Ref("_this", service_.viewManager) +
                     Ref("container", service_.rootFolder);
    for (auto t : types) op += Elem("type", t);
    op += "<recursive>true</recursive></CreateContainerView>";
    auto a = Call(ctx, kNoDeadline, op);
    if (!a) return std::unexpected(std::move(a).error());
    return soap::ReadRef(soap::ReturnVal(*a));
  }

  // Destroyed even when the caller's context has ended, so that the server
  // is not left holding views; bounded like the logout.
  void DestroyView(const MoRef& view, Duration limit) {
    (void)Call(Context::Background(), after(limit),
               "<DestroyView xmlns=\"urn:vim25\">" + Ref("_this", view) + "</DestroyView>");
  }

  // Every page of a property retrieval, each parsed once; the <objects> of
  // all pages are what the caller reads.
  Outcome<std::vector<soap::Answer>> Retrieve(const Context& ctx, Deadline deadline,
                                              const std::string& specSet) {
    std::vector<soap::Answer> pages;
    auto a = Call(ctx, deadline,
                  "<RetrievePropertiesEx xmlns=\"urn:vim25\">" + Ref("_this", service_.propertyCollector) +
                      specSet + "<options></options></RetrievePropertiesEx>");
    if (!a) return std::unexpected(std::move(a).error());
    for (;;) {
      // Read before the answer is moved into the list on the next line. A server sends a token
      // while more pages are waiting, so an empty one marks the last page: one token followed by
      // none makes two calls and two pages.
      std::string token = xml::ChildText(soap::ReturnVal(*a), "token");
      pages.push_back(std::move(*a));
      if (token.empty()) return pages;
      a = Call(ctx, deadline,
               "<ContinueRetrievePropertiesEx xmlns=\"urn:vim25\">" +
                   Ref("_this", service_.propertyCollector) + Elem("token", token) +
                   "</ContinueRetrievePropertiesEx>");
      if (!a) return std::unexpected(std::move(a).error());
    }
  }

  template <class F>
  static void ForObjects(const std::vector<soap::Answer>& pages, F&& f) {
    // f is passed on as it is, not forwarded, because it is used again for the next page. The
    // nodes it gets are part of the parsed pages, so it must copy what it wants to keep.
    for (const auto& p : pages) xml::ForEach(soap::ReturnVal(p), "objects", f);
  }

 private:
  Transport transport_;
  Service service_;
  bool loggedIn_ = false;
};

std::string propSet(std::string_view type, std::initializer_list<std::string_view> paths) {
  std::string out = "<propSet>" + Elem("type", type);
  for (auto p : paths) out += Elem("pathSet", p);
  return out + "</propSet>";
}

// The same shape as propSet, written out because the list from VMProperties() cannot be passed as
// an initializer_list.
std::string vmPropSet() {
  std::string out = "<propSet><type>VirtualMachine</type>";
  for (auto p : VMProperties()) out += Elem("pathSet", p);
  return out + "</propSet>";
}

// The members of a container view, the view itself left out.
std::string overView(const MoRef& view) {
  // The selection follows the property named view of the ContainerView, which lists its members.
  // skip is true for the starting object and false for what the path leads to.
  return "<objectSet>" + Ref("obj", view) +
         "<skip>true</skip><selectSet xsi:type=\"TraversalSpec\"><name>view</name>"
         "<type>ContainerView</type><path>view</path><skip>false</skip></selectSet></objectSet>";
}

std::string oneObject(const MoRef& obj) { return "<objectSet>" + Ref("obj", obj) + "<skip>false</skip></objectSet>"; }

// Owns a logged-in session until Close. The operations use session_ without testing it, so none
// may be called after Close.
class SoapConn : public Conn {
 public:
  SoapConn(std::unique_ptr<Session> s, types::MigrationSourceSpec spec, Limits limits)
      : session_(std::move(s)), spec_(std::move(spec)), limits_(limits) {}
  // Logs out if nobody has closed the connection. No caller's context is at hand here, so the
  // logout is bounded by its limit alone.
  ~SoapConn() override { Close(Context::Background()); }

  Result<std::vector<VMwareVM>> ListVMs(const Context& ctx) override {
    auto view = session_->CreateView(ctx, {"VirtualMachine"});
    if (!view) return Fail(view.error().error().Wrap("vmware: open inventory view"));
    auto pages = session_->Retrieve(ctx, kNoDeadline, "<specSet>" + vmPropSet() + overView(*view) + "</specSet>");
    // Comes after the last page and before the test for failure, so that the view is given back in
    // both cases.
    session_->DestroyView(*view, limits_.logout);
    if (!pages) return Fail(pages.error().error().Wrap("vmware: read inventory"));
    // Fetched once for the whole list. A failure in there leaves names out but does not fail the
    // listing.
    NameMaps names = nameMaps(ctx);
    std::vector<VMwareVM> out;
    Session::ForObjects(*pages, [&](const xmlNode* obj) {
      // An object that ConvertVM gives nothing for is left out of the list without an error.
      if (auto vm = ConvertVM(obj, names)) out.push_back(std::move(*vm));
    });
    return out;
  }

  Result<VMwareVM> GetVM(const Context& ctx, std::string_view moRef) override {
    // Names the object directly, so no view has to be opened or destroyed.
    auto pages = session_->Retrieve(
        ctx, kNoDeadline, "<specSet>" + vmPropSet() + oneObject({"VirtualMachine", std::string(moRef)}) + "</specSet>");
    if (!pages) return Fail(pages.error().error().Wrap(fmt::format("vmware: read {}", moRef)));
    NameMaps names = nameMaps(ctx);
    std::optional<VMwareVM> vm;
    Session::ForObjects(*pages, [&](const xmlNode* obj) {
      // Takes the first object whose reference is the one asked for. If there is none, or
      // ConvertVM gives nothing for it, the error below is returned.
      if (!vm && xml::ChildText(obj, "obj") == moRef) vm = ConvertVM(obj, names);
    });
    if (!vm)
      return Fail(fmt::format("vmware: {} is no longer a VM this credential can see. It has been removed "
                              "from inventory, or moved somewhere this account cannot reach",
                              moRef));
    return std::move(*vm);
  }

  // Looks the name up in the VM's snapshot tree, starts the removal as a task on the server, and
  // asks for the task's state until it ends or the limit runs out. A blank name or a snapshot
  // already gone counts as success, so the call can be repeated.
  Status RemoveSnapshot(const Context& ctx, std::string_view moRef, std::string_view name) override {
    std::string snap(TrimSpace(name));
    if (snap.empty()) return Ok();
    // The context and the deadline carry the same limit, taken once here, so that the lookup, the
    // start and all the polling share it.
    Context limited = ctx.WithTimeout(limits_.snapshot);
    Deadline deadline = after(limits_.snapshot);
    // Turns a failed step into the result. The snapshot can go away between the lookup and the
    // removal, so a text that MeansGone accepts is a success.
    auto wrap = [&](const Failure& f) -> Status {
      if (MeansGone(f.text)) return Ok();
      return Fail(fmt::format("vmware: remove snapshot {}: {}", snap, f.text));
    };
    auto tree = session_->Retrieve(limited, deadline,
                                   "<specSet>" + propSet("VirtualMachine", {"snapshot.rootSnapshotList"}) +
                                       oneObject({"VirtualMachine", std::string(moRef)}) + "</specSet>");
    if (!tree) return wrap(tree.error());
    std::optional<MoRef> ref;
    Session::ForObjects(*tree, [&](const xmlNode* obj) {
      xml::ForEach(obj, "propSet", [&](const xmlNode* ps) {
        // The test of ref keeps the first match.
        if (!ref && xml::ChildText(ps, "name") == "snapshot.rootSnapshotList")
          ref = FindSnapshot(xml::Child(ps, "val"), snap);
      });
    });
    if (!ref) return Ok();  // no tree, or no snapshot of that name: already gone
    // Snapshots below this one are kept, and the disks are consolidated. The answer comes when the
    // task has started, not when it is done, hence the polling below.
    auto started = session_->Call(limited, deadline,
                                  "<RemoveSnapshot_Task xmlns=\"urn:vim25\">" + Ref("_this", *ref) +
                                      "<removeChildren>false</removeChildren><consolidate>true</consolidate>"
                                      "</RemoveSnapshot_Task>");
    if (!started) return wrap(started.error());
    MoRef task = soap::ReadRef(soap::ReturnVal(*started));
    // Running out of time is reported as a failure, but no cancel is sent, so the server may still
    // finish the merge.
    auto stillMerging = [&]() -> Status {
      return Fail(fmt::format("vmware: snapshot {} on {} was still merging after {}, so it is still "
                              "there. The source datastore is where to look",
                              snap, moRef, FormatDuration(limits_.snapshot)));
    };
    Duration pause = std::chrono::milliseconds(100);
    for (;;) {
      auto info = session_->Retrieve(limited, deadline,
                                     "<specSet>" + propSet("Task", {"info.state", "info.error"}) +
                                         oneObject(task) + "</specSet>");
      if (!info) {
        // Tells the two ends apart: if only the limited context has ended, the time ran out during
        // the merge; if the caller's own has ended, the call's failure is reported.
        if (limited.Cancelled() && !ctx.Cancelled()) return stillMerging();
        return wrap(info.error());
      }
      // Fresh in each round, so a property that does not come back counts as empty and not as its
      // last value.
      std::string state, error;
      Session::ForObjects(*info, [&](const xmlNode* obj) {
        xml::ForEach(obj, "propSet", [&](const xmlNode* ps) {
          std::string path = xml::ChildText(ps, "name");
          const xmlNode* val = xml::Child(ps, "val");
          if (path == "info.state") state = xml::Text(val);
          if (path == "info.error") {
            error = xml::ChildText(val, "localizedMessage");
            // Without a message the type of the fault is the next best text.
            if (error.empty()) error = xml::Type(xml::Child(val, "fault"));
          }
        });
      });
      if (state == "success") return Ok();
      // Any other state, an empty one included, falls through to the pause and another round.
      if (state == "error") return wrap(Failure{Condition::None, error.empty() ? "the task failed" : error, ""});
      // A true answer is taken as the context having ended during the pause; the caller's own
      // context then tells a cancelled call from the limit.
      if (limited.WaitFor(pause)) {
        if (!ctx.Cancelled()) return stillMerging();
        return wrap(Failure{Condition::None, ctx.Err().error().message(), ""});
      }
      // Doubles up to a ceiling: 100, 200, 400, 800 and 1600 ms, then 2 s each time. A quick
      // removal is noticed early and a long merge is not asked about too often.
      pause = std::min<Duration>(pause * 2, std::chrono::seconds(2));
    }
  }

  void Close(const Context& ctx) override {
    // A closed connection has no session, so a second Close, or the destructor after a Close, does
    // nothing.
    if (!session_) return;
    session_->Logout(ctx, after(limits_.logout));
    session_.reset();
  }

 private:
  // Hosts by reference; portgroups by key and reference, then networks by
  // reference. A failure keeps what was read so far.
  NameMaps nameMaps(const Context& ctx) {
    NameMaps names;
    // The view is destroyed whether or not the names could be read, and a failure here does not
    // stop the networks below from being read.
    if (auto view = session_->CreateView(ctx, {"HostSystem"})) {
      if (auto pages = session_->Retrieve(ctx, kNoDeadline,
                                          "<specSet>" + propSet("HostSystem", {"name"}) + overView(*view) + "</specSet>"))
        Session::ForObjects(*pages, [&](const xmlNode* obj) {
          names.hosts[xml::ChildText(obj, "obj")] = nameOf(obj);
        });
      session_->DestroyView(*view, limits_.logout);
    }
    // One view serves both retrievals below, so it is destroyed only after the second.
    if (auto view = session_->CreateView(ctx, {"Network", "DistributedVirtualPortgroup", "OpaqueNetwork"})) {
      if (auto pages = session_->Retrieve(
              ctx, kNoDeadline,
              "<specSet>" + propSet("DistributedVirtualPortgroup", {"name", "key"}) + overView(*view) + "</specSet>"))
        Session::ForObjects(*pages, [&](const xmlNode* obj) {
          std::string name = nameOf(obj), key;
          xml::ForEach(obj, "propSet", [&](const xmlNode* ps) {
            if (xml::ChildText(ps, "name") == "key") key = xml::ChildText(ps, "val");
          });
          // The same name is stored under the key and under the reference, so a portgroup is found
          // by either. An empty key gets no entry.
          if (!key.empty()) names.networks[key] = name;
          names.networks[xml::ChildText(obj, "obj")] = name;
        });
      if (auto pages = session_->Retrieve(ctx, kNoDeadline,
                                          "<specSet>" + propSet("Network", {"name"}) + overView(*view) + "</specSet>"))
        Session::ForObjects(*pages, [&](const xmlNode* obj) {
          // A distributed portgroup is also a Network in vim25, so it can turn up again here;
          // emplace leaves the entry of the first retrieval as it is.
          names.networks.emplace(xml::ChildText(obj, "obj"), nameOf(obj));
        });
      session_->DestroyView(*view, limits_.logout);
    }
    return names;
  }

  static std::string nameOf(const xmlNode* obj) {
    std::string name;
    xml::ForEach(obj, "propSet", [&](const xmlNode* ps) {
      if (xml::ChildText(ps, "name") == "name") name = xml::ChildText(ps, "val");
    });
    // Empty when the server sent no name for the object.
    return name;
  }

  std::unique_ptr<Session> session_;
  types::MigrationSourceSpec spec_;
  Limits limits_;
};

}  // namespace

// Works in a fixed order: address, a look at the certificate, the pin, then the login. A step that
// fails fills in the status message and the error and leaves conn unset; reachable becomes true
// only after the login.
Connection Connect(const Context& ctx, std::string_view user, std::string_view password,
                   const types::MigrationSourceSpec& spec, const types::MigrationSourceStatus& pinned,
                   const Limits& limits) {
  Connection out;
  out.status.reachableKnown = true;
  out.status.checkedAt = Time::Now().UTC();
  auto ep = ParseAddress(spec.address);
  if (!ep) {
    out.status.message = ep.error().message;
    out.error = ep.error().error;
    return out;
  }

  // Comes before the login and is given no credential. What it saw goes into the status at once,
  // so it is reported even when the login fails.
  SeenCertificate peek = Peek(ctx, ep->hostPart, after(limits.peek));
  out.status.certSubject = peek.subject;
  out.status.certFingerprint = peek.fingerprint;

  // With verification skipped the pin stands in for it: a server showing
  // another certificate is not sent the credential.
  std::string pin = spec.insecureTLS ? pinned.certFingerprint : "";
  auto refuse = [&](const std::string& seen) {
    std::string shown = seen.empty() ? "none" : seen;
    out.status.reachable = false;
    // Puts the pinned certificate back in place of the one just seen, so that a refusal does not
    // report the new certificate as the source's own.
    out.status.certFingerprint = pinned.certFingerprint;
    out.status.certSubject = pinned.certSubject;
    out.status.message =
        "the server at this address presented a different certificate (SHA-256 " + shown +
        ") from the one pinned when this source was last reached. Nothing was sent to it. If the "
        "certificate was renewed, check the new fingerprint, then remove the source and register it "
        "again: its next test pins what it sees.";
    out.error = Error(fmt::format("vmware: connect {}: certificate {} does not match the pinned {}",
                                  ep->hostPart, shown, pin));
    // The variable is captured and not the lambda's own, so the move has to be written out. It is
    // spent afterwards, and the callers return at once.
    return std::move(out);
  };
  // The pin is empty when verification is on or nothing has been pinned yet, and the test is then
  // skipped. With a pin, a look that found no fingerprint counts as a mismatch; upper and lower
  // case are equal.
  if (!pin.empty() && (peek.fingerprint.empty() || !EqualFold(peek.fingerprint, pin)))
    return refuse(peek.fingerprint);

  // The pin goes to the transport as well, because the session is set up after the look above and
  // the server could show another certificate by then.
  auto session = std::make_unique<Session>(ep->url, TlsCheck{!spec.insecureTLS, pin});
  auto started = session->Start(ctx, after(limits.login), user, password);
  if (!started) {
    const Failure& f = started.error();
    // Reports the certificate the session's transport saw, not the one from the earlier look,
    // which had matched.
    if (f.condition == Condition::PinMismatch) return refuse(session->transport().seen().fingerprint);
    out.status.message = ExplainConnectError(f, spec.insecureTLS, limits.login);
    out.error = Error(fmt::format("vmware: connect {}: {}", ep->hostPart, f.text));
    // The session dropped here never logged in, so there is nothing to log out.
    return out;
  }
  const Service& sc = session->service();
  out.status.reachable = true;
  out.status.product = ProductText(sc.aboutName, sc.apiType);
  out.status.version = sc.version + " build " + sc.build;
  // From here on the connection owns the session and logs it out when it is closed or destroyed.
  out.conn = std::make_unique<SoapConn>(std::move(session), spec, limits);
  return out;
}

}  // namespace wendrel::vmware
