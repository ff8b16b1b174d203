// Push onboarding: the request, the host-name query, the bootstrap script
// and the task that runs it; and the remote runner as handlers use it, with
// the credential it runs with.
#include "centre/rest/onboard.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/quote.h"
#include "base/unicode.h"
#include "centre/http/serve_content.h"
#include "centre/remote/remote.h"
#include "centre/rest/cluster_fanout.h"
#include "centre/rest/embedded/rest_scripts.h"
#include "centre/rest/remote_run.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/rest/settings.h"
#include "centre/store/store.h"

namespace wendrel::rest {

// ---------------------------------------------------------------------------
// The remote runner as handlers use it.

std::string remoteOutput::errorText() const {
  // The structured error wins over the plain one when both are set; with neither, the text is
  // empty.
  if (error) return error->Text();
  if (plain) return plain->message();
  return "";
}

// With nothing but blanks on stderr, stdout comes back byte for byte, its trailing newline
// included. Otherwise the two are joined by a newline and the whole is trimmed, so an empty stdout
// with "boom\n" on stderr gives just "boom". Stderr comes last, whatever the order in which the
// host wrote the lines.
std::string mergeRemoteOutput(std::string_view out, std::string_view err) {
  if (TrimSpace(err).empty()) return std::string(out);
  return std::string(TrimSpace(std::string(out) + "\n" + std::string(err)));
}

// Keeps the start of the output and drops its end. The limit counts bytes after trimming, and the
// ellipsis is added on top of it, so a cut text can be slightly longer than 1500 bytes.
std::string trimmedOutput(std::string_view output) {
  constexpr size_t kLimit = 1500;
  std::string_view text = TrimSpace(output);
  if (text.size() <= kLimit) return std::string(text);
  // The text is longer than the limit here, so text[n] is in range. If a three-byte character
  // fills bytes 1499 to 1501, text[1500] is a continuation byte, n steps back to 1499, and the cut
  // falls before the character instead of inside it.
  size_t n = kLimit;
  // Back to the first byte of the character the limit falls in.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n)) + "…";
}

// Both output streams are folded into one text, since callers parse or show a single output. The
// two error forms are passed on apart, for errorText() to choose between.
remoteOutput runRemoteOverWinRM(const Context& ctx, const std::string& host,
                                const std::string& user, const std::string& password,
                                std::string_view script) {
  remote::Outcome r = remote::Run(ctx, host, user, password, script);
  return {mergeRemoteOutput(r.Stdout, r.Stderr), std::move(r.error), std::move(r.plain)};
}

// A named secret takes precedence: once a name is given, the inline pair is not looked at, even if
// the secret is not found. The inline pair counts only when both of its halves are non-empty.
Result<credentialPair> Server::resolveCredential(const Context& ctx, const std::string& name,
                                                 const std::string& username,
                                                 const std::string& password) {
  if (!name.empty()) {
    auto secret = store->GetSecret(ctx, name);
    if (!secret) return Fail(secret.error().Wrap("get credential secret"));
    if (!*secret) return Fail("credential secret not found: " + name);
    // Taken as stored, an empty password included: the host decides.
    const auto& data = (*secret)->data;
    // A key the secret lacks reads as an empty string, just like a key stored empty.
    auto value = [&data](const char* key) {
      auto it = data.find(key);
      return it == data.end() ? std::string() : it->second;
    };
    return credentialPair{value("username"), value("password")};
  }
  if (!username.empty() && !password.empty()) return credentialPair{username, password};
  return Fail("a credential (inline username/password or a stored secret) is required");
}

// Writes the 400 itself, so a caller that gets nothing must return without answering again. The
// credential is checked before the address, so a request lacking both is told about the
// credential.
std::optional<credentialPair> Server::remoteCredential(
    http::ResponseWriter& w, const http::Request& r, const std::string& credentialSecret,
    const std::string& username, const std::string& password, const std::string& address,
    std::string_view noAddress) {
  auto creds = resolveCredential(r.context(), credentialSecret, username, password);
  if (!creds) {
    writeError(w, 400, creds.error().message());
    return std::nullopt;
  }
  if (address.empty()) {
    writeError(w, 400, noAddress);
    return std::nullopt;
  }
  return std::move(*creds);
}

// ---------------------------------------------------------------------------
// Scripts and texts.

namespace {

// The agent file the centre serves, open for reading; closed when it goes.
class agentFile {
 public:
  explicit agentFile(int fd) : fd_(fd) {}
  // The source is left with -1, so its destructor closes nothing and the descriptor has one owner
  // at a time. openAgentBinary needs this move to hand the file out in an optional.
  agentFile(agentFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), modTime_(o.modTime_) {}
  agentFile& operator=(agentFile&&) = delete;
  ~agentFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  Time modTime() const { return modTime_; }
  void setModTime(Time t) { modTime_ = t; }

 private:
  int fd_;
  Time modTime_;
};

// How openAgentBinary words the upload hint: as an API error, or as plain
// text for the host's downloader, which shows the body as it is.
enum class hintForm { json, text };

// Opens the agent file afresh, so that a file replaced meanwhile is the one
// used. A missing file answers 503 with the upload hint, any other failure
// 500; both give nothing.
std::optional<agentFile> openAgentBinary(const Server& srv, http::ResponseWriter& w,
                                         const std::string& path, hintForm form) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, because the calls that build and send the answer may change errno.
    const int err = errno;
    if (err == ENOENT && form == hintForm::text) {
      http::TextError(w, agentMissingText(path), 503);
    } else if (err == ENOENT) {
      writeError(w, 503, agentMissingText(path));
    } else {
      srv.serverError(w, "open agent binary", Error(path + ": " + std::strerror(err)));
    }
    return std::nullopt;
  }
  // Owned from here on, so the early returns below close the descriptor.
  agentFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    srv.serverError(w, "stat agent binary", Error(path + ": " + std::strerror(errno)));
    return std::nullopt;
  }
  // Opening a directory for reading succeeds, so the kind of file has to be checked separately.
  if (!S_ISREG(st.st_mode)) {
    srv.serverError(w, "open agent binary", Error(path + ": not a regular file"));
    return std::nullopt;
  }
  // Taken from the open descriptor and not from the path, so the time belongs to the very file
  // that will be read, even if the path is replaced meanwhile.
  file.setModTime(Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)));
  return file;
}

// The SHA-256 of the open file in lower-case hex.
Result<std::string> fileSHA256(int fd) {
  // The context is freed on every return below. A failed allocation leaves it null, which the next
  // test catches before it is used.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot start a digest");
  }
  std::string buf(1 << 16, '\0');
  for (off_t at = 0;;) {
    // pread keeps its place in `at` and leaves the descriptor's own offset alone. An interrupted
    // read is repeated at the same place, a short read just advances by what came, and 0 means the
    // end of the file.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    at += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Fail("sha256: cannot finish");
  std::string hex;
  // Two digits for each byte, with a leading zero where needed: byte 10 becomes "0a", and the 32
  // bytes of the digest become 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The template with @@N@@ replaced by values[N-1], in one pass: a value is
// never searched for further markers.
std::string fillTemplate(std::string_view tmpl, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(tmpl.size() + 4096);
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t at = tmpl.find("@@", i);
    // With no further "@@", or one that is never closed, the rest of the template is copied as it
    // stands after the loop.
    if (at == std::string_view::npos) break;
    size_t end = tmpl.find("@@", at + 2);
    if (end == std::string_view::npos) break;
    std::string_view digits = tmpl.substr(at + 2, end - at - 2);
    size_t n = 0;
    // One or two digits make a marker, so the highest is 99. The sum below also runs over
    // characters that are not digits, but n is used only if ok held to the end.
    bool ok = !digits.empty() && digits.size() <= 2;
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      n = n * 10 + size_t(c - '0');
    }
    out.append(tmpl.substr(i, at - i));
    if (ok && n >= 1 && n <= values.size()) {
      out += values[n - 1];
      i = end + 2;
    } else {
      // Not a marker, or a number without a value: only the opening "@@" is copied, and the search
      // resumes right behind it, because the closing pair may open a real marker. "@@x@@1@@" thus
      // gives "@@x" followed by the first value.
      out += "@@";
      i = at + 2;
    }
  }
  out.append(tmpl.substr(i));
  return out;
}

// A script built into the executable; empty when there is none by that
// name (the tests see every one the code asks for).
std::string_view embeddedScript(std::string_view name) {
  const EmbeddedFile* f = embedded::rest_scripts().Find(name);
  return f ? f->bytes() : std::string_view();
}

}  // namespace

std::string agentMissingText(std::string_view path) {
  return "this centre is configured to serve the Windows agent from " + std::string(path) +
         ", and there is no file there. Nothing is wrong with the host being onboarded. "
         "Upload the agent through Wendrel Manager (Status → Agent binary), or place "
         "wendrel-agent.exe at that path owned by the centre's service account, and try again.";
}

// Fills the bootstrap template with one host's values. The result holds the password and the
// private key in readable form, which is why the job record carries the address and not the
// script.
std::string buildBootstrapScript(const OnboardConfig& cfg, const std::string& host,
                                 const std::string& user, const std::string& password,
                                 const std::string& caPEM, const std::string& certPEM,
                                 const std::string& keyPEM, const std::string& agentSHA256) {
  std::vector<std::string> values;
  // The order here is the template's numbering: DownloadURL is @@1@@, host is @@3@@, agentSHA256
  // is @@9@@, and the script added below is @@10@@. Moving or inserting an entry shifts the later
  // numbers, so bootstrap.ps1 must change with it. These values are quoted as data; the stop
  // script goes in unquoted because it is code.
  for (const std::string* v : {&cfg.DownloadURL, &cfg.CentreGRPC, &host, &user, &password, &caPEM,
                               &certPEM, &keyPEM, &agentSHA256}) {
    values.push_back(remote::PSQuote(*v));
  }
  // The removal of an agent already there is the uninstall's own.
  values.emplace_back(embeddedScript("stop-agent.ps1"));
  return fillTemplate(embeddedScript("bootstrap.ps1"), values);
}

// Uses the same stop-agent.ps1 as the bootstrap, here as @@1@@, so a change to that script affects
// both removal and redeployment.
std::string uninstallScript() {
  return fillTemplate(embeddedScript("uninstall-agent.ps1"),
                      {std::string(embeddedScript("stop-agent.ps1"))});
}

// Turns known failure texts into advice for the operator. The first match wins, so the order of
// the tests is part of the result. An empty return means nothing was recognised, and runOnboard
// then words its own headline.
std::string classifyBootstrapError(std::string_view output) {
  // The output is lower-cased once, so the words searched for below must be written in lower case
  // or they never match.
  const std::string text = ToLower(output);
  auto any = [&text](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (text.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // The two words may stand anywhere in the output, in either order, not just side by side.
  if (any({"password"}) && any({"expired"})) {
    return "agent service account password has expired — reset it in Active Directory (and set "
           "it not to expire for a service account), update the stored credential in Settings, "
           "then redeploy";
  }
  // Tested before the general start failure: "Cannot start service ... logon failure" matches
  // both, and the log-on advice is the more precise one.
  if (any({"logon failure", "unable to log on as", "did not start due to a logon"})) {
    return "agent service could not log on with the configured account — check the password is "
           "current and that the account has the \"Log on as a service\" right, then redeploy";
  }
  if (any({"cannot start service", "couldnotstartservice"})) {
    return "agent installed but the service would not start — check the service account "
           "credential and the agent log (C:\\ProgramData\\Wendrel\\agent.log) on the host";
  }
  // Comes before the WinRM test, so an output with both "WinRM" and "Access is denied" is put down
  // to missing rights and not to an unreachable host.
  if (any({"access is denied", "accessdenied"})) {
    return "access denied deploying to the host — the onboard credential lacks administrative "
           "rights on it";
  }
  if (any({"winrm", "servernottrusted", "cannot process the request"})) {
    return "could not open a WinRM session to the host — check it is reachable, WinRM is "
           "enabled, and the address/credential are correct";
  }
  if (any({"unable to connect", "actively refused", "did not properly respond"})) {
    return "could not reach the host to deploy the agent — check the address and that the host "
           "is online";
  }
  return "";
}

// Prints one JSON object with name and fqdn. The domain is appended only on a machine joined to
// one; elsewhere both fields are the same. -Compress keeps the object on a single line, which
// discoverHostName relies on when it decodes only the last line.
std::string hostNameScript() {
  return "$ErrorActionPreference = 'Stop'\n"
         "$cs = Get-CimInstance -ClassName Win32_ComputerSystem\n"
         "$fqdn = if ($cs.PartOfDomain -and $cs.Domain) { $cs.Name + '.' + $cs.Domain } else { "
         "$cs.Name }\n"
         "[pscustomobject]@{ name = $cs.Name; fqdn = $fqdn } | ConvertTo-Json -Compress\n";
}

// Each line is trimmed before it is tested, so carriage returns go too: "notice\r\n{}\r\n\r\n"
// gives "{}". Text with only blank lines gives an empty string.
std::string lastNonEmptyLine(std::string_view text) {
  std::string_view last;
  size_t start = 0;
  // start may equal the size after a final newline; find and substr both accept that position, and
  // the last pass then sees an empty line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        TrimSpace(text.substr(start, nl == std::string_view::npos ? std::string_view::npos
                                                                  : nl - start));
    if (!line.empty()) last = line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(last);
}

// ---------------------------------------------------------------------------
// The host-name query.

Result<Server::discoveredName> Server::discoverHostName(const Context& ctx,
                                                        const std::string& address,
                                                        const std::string& user,
                                                        const std::string& password) {
  // Asks the machine at the address for its own name, for requests that give none. A failed run,
  // an output that does not decode and an empty name are all errors, and the first two carry the
  // trimmed output so that the operator sees what the host said.
  remoteOutput run = runRemote(ctx, address, user, password, hostNameScript());
  if (!run.ok()) return Fail(run.errorText() + "\n" + trimmedOutput(run.output));
  const std::string trimmed(TrimSpace(run.output));
  hostNames got;
  // Only the last non-empty line is decoded, so anything the host prints ahead of the JSON does no
  // harm.
  if (auto dec = json::Decode(lastNonEmptyLine(trimmed), got); !dec) {
    return Fail("parse computer name: " + dec.error().message() +
                " (output: " + GoQuote(trimmedOutput(trimmed)) + ")");
  }
  if (got.name.empty()) return Fail("host returned an empty computer name");
  if (got.fqdn.empty()) got.fqdn = got.name;
  return discoveredName{std::move(got.name), std::move(got.fqdn)};
}

// ---------------------------------------------------------------------------
// The request.

bool Server::claimOnboarding(const std::string& host) {
  // insert reports false when the name is already there, so test and claim are one step under the
  // lock. Names are folded to lower case: "WEB1" and "web1" are the same claim.
  std::lock_guard lock(onboardingMu);
  return onboardingHosts.insert(ToLower(host)).second;
}

// Must fold the name just as claimOnboarding does, or the entry would stay and block the host.
// Releasing a name that is not claimed does nothing.
void Server::releaseOnboarding(const std::string& host) {
  std::lock_guard lock(onboardingMu);
  onboardingHosts.erase(ToLower(host));
}

// Checks the request, digests the agent file, settles the host's name, claims it, builds the
// script and records the job, then answers 202 while a task does the deployment. The request and
// the agent file are checked before the host is contacted, so errors in them cost no remote
// session. Failures up to the job record are answered over HTTP; later ones show only in the job.
void Server::handleOnboard(http::ResponseWriter& w, http::Request& r) {
  if (!onboard) {
    writeError(w, 503, "push onboarding is not configured (no -agent-binary)");
    return;
  }
  onboardBody body;
  if (!decodeStrictBody(w, r, "invalid onboard body", body)) return;
  const Context& ctx = r.context();
  auto creds = remoteCredential(w, r, body.credentialSecret, body.username, body.password,
                                body.address, "address is required");
  if (!creds) return;

  // The host checks its download against this digest, so that it installs
  // exactly the file the centre holds now.
  std::string digest;
  {
    // The inner block closes the file as soon as the digest is taken. handleServeAgent opens it
    // again for the download.
    auto file = openAgentBinary(*this, w, onboard->AgentBinaryPath, hintForm::json);
    if (!file) return;
    auto sum = fileSHA256(file->fd());
    if (!sum) {
      serverError(w, "open agent binary", sum.error());
      return;
    }
    digest = std::move(*sum);
  }

  // The path's name goes first, then the body's, and only with neither is the host asked. A name
  // given by the caller also serves as the fqdn.
  std::string host = r.pathValue("name");
  if (host.empty()) host = body.name;
  std::string fqdn = host;
  if (host.empty()) {
    auto found = discoverHostName(ctx, body.address, creds->username, creds->password);
    if (!found) {
      writeError(w, 502, "could not query the host's name over WinRM: " + found.error().message());
      return;
    }
    host = std::move(found->name);
    fqdn = std::move(found->fqdn);
  }

  // Possible only now, since the claim is keyed by the name. It keeps two deployments to one host
  // from running side by side.
  if (!claimOnboarding(host)) {
    writeError(w, 409,
               host + " is already being onboarded; wait for its OnboardAgent job to finish "
                      "before starting another");
    return;
  }
  // The guard holds references to host and handedOver, so both must be declared before it. Until
  // the flag is set, each early return below gives the claim back.
  bool handedOver = false;
  struct releaseUnlessHanded {
    Server* s;
    const std::string& host;
    const bool& handed;
    ~releaseUnlessHanded() {
      if (!handed) s->releaseOnboarding(host);
    }
  } claim{this, host, handedOver};

  std::string caPEM;
  // The CA certificate goes along if either of the two TLS settings is on, but a client
  // certificate is issued only under tlsEnabled. What is not issued reaches the script as an empty
  // quoted string.
  if (ca && (tlsEnabled || restTLS)) caPEM = ca->CACertPEM();
  issuedCert cert;
  if (ca && tlsEnabled) {
    auto issued = issueAgentCert(ctx, host);
    if (!issued) {
      serverError(w, "issue agent cert", issued.error());
      return;
    }
    cert = std::move(*issued);
  }
  std::string script = buildBootstrapScript(*onboard, host, creds->username, creds->password,
                                            caPEM, cert.certPEM, cert.keyPEM, digest);

  // Written "Running" in one call: a job ever "Pending" under the host's
  // name would be handed to the agent the host may still run.
  types::Job job{.hostName = host,
                 .kind = std::string(kOnboardJobKind),
                 .params = {{"address", body.address}},
                 .state = "Running",
                 .message = "Deploying agent to " + body.address + " — 5%",
                 .createdBy = jobActor(r)};
  auto stored = store->RecordJob(ctx, job);
  if (!stored) {
    serverError(w, "enqueue onboard job", stored.error());
    return;
  }

  // From here the task owns the claim. Were the flag still false on return, the guard would free
  // the name during the deployment and a second request could start another.
  handedOver = true;
  // Everything is captured by value, because the request, the body and the credential are gone
  // once the handler returns. The claim is released after runOnboard has written the job's last
  // state, so the name is free only when the job is over.
  tasks.spawn([this, id = stored->id, host, fqdn, address = body.address,
               user = creds->username, password = creds->password, script = std::move(script),
               site = body.site] {
    runOnboard(id, host, fqdn, address, user, password, script, site);
    releaseOnboarding(host);
  });
  writeJSON(w, 202, onboardReply{"deploying", host, fqdn, stored->id});
}

// ---------------------------------------------------------------------------
// Downloads and removal.

namespace {

// The removal's run, the client's wait included.
constexpr auto kUninstallLimit = std::chrono::seconds(120);

// The body of POST /api/v1/hosts/{name}/uninstall-agent, decoded strictly.
struct uninstallBody {
  std::string address;
  std::string username;
  std::string password;
  // When set, it replaces username and password, as resolveCredential prefers the secret.
  std::string credentialSecret;
  // Left out of the body, it stays false and the host's record is kept.
  bool removeHost = false;
};
WENDREL_JSON(uninstallBody, F("address", &R::address), F("username", &R::username),
             F("password", &R::password), F("credentialSecret", &R::credentialSecret),
             F("removeHost", &R::removeHost))

struct uninstallReply {
  std::string status;
  std::string host;
  std::string message;
};
WENDREL_JSON(uninstallReply, F("status", &R::status), F("host", &R::host),
             F("message", &R::message))

// Both downloads are files to save, whatever a browser would make of them.
void downloadHeaders(http::ResponseWriter& w, std::string_view name) {
  // The name goes between the quotes as it is, so it must not contain a quote itself; both callers
  // pass a fixed name.
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
}

}  // namespace

void Server::handleServeAgent(http::ResponseWriter& w, http::Request& r) {
  if (!onboard || onboard->AgentBinaryPath.empty()) {
    writeError(w, 503, "push onboarding is not configured (no -agent-binary)");
    return;
  }
  auto file = openAgentBinary(*this, w, onboard->AgentBinaryPath, hintForm::text);
  if (!file) return;
  // Set only once the file is open, so that an error answer is not sent as an attachment.
  downloadHeaders(w, "wendrel-agent.exe");
  // `file` lives until the handler returns, which keeps the descriptor open for the whole
  // transfer.
  http::ServeContent(r, w, "wendrel-agent.exe", file->modTime(),
                     http::ContentSource::File(file->fd()));
}

void Server::handleServeProvisionScript(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kName = "provision-wendrel-agent-account.ps1";
  downloadHeaders(w, kName);
  // No modification time: no Last-Modified and no conditional answers.
  http::ServeContent(r, w, kName, Time(), http::ContentSource::Bytes(embeddedScript(kName)));
}

// Unlike onboarding, this runs within the request: the answer waits for the script. A failed run
// answers 502 and leaves the host's record alone, whatever removeHost says.
void Server::handleUninstallAgent(http::ResponseWriter& w, http::Request& r) {
  // The name as written: no look-up, no letter case resolved.
  const std::string host = r.pathValue("name");
  uninstallBody body;
  if (!decodeStrictBody(w, r, "invalid uninstall body", body)) return;
  auto creds = remoteCredential(w, r, body.credentialSecret, body.username, body.password,
                                body.address, "address is required to reach the host");
  if (!creds) return;

  // Neither drained nor quiesced: jobs the agent is running are cut off.
  const Context ctx = r.context().WithTimeout(kUninstallLimit);
  remoteOutput run = runRemote(ctx, body.address, creds->username, creds->password,
                               uninstallScript());
  if (!run.ok()) {
    log.Error("agent uninstall failed",
              {{"host", host},
               {"address", body.address},
               {"fault", run.error ? run.error->Fault : std::string(remote::kFaultUnrecognised)},
               {"err", run.errorText()},
               {"detail", run.error ? run.error->Detail : std::string()}});
    writeError(w, 502, "uninstall failed: " + run.errorText() + "\n" + trimmedOutput(run.output));
    return;
  }
  log.Info("agent uninstalled", {{"host", host}, {"address", body.address}});
  audit(r, host, "UninstallAgent", "removed the Wendrel agent service from " + body.address);

  std::string message;
  // The record is touched only after the agent is gone. Failing to delete it still answers 200,
  // since the uninstall itself succeeded, and the message tells the two results apart. The
  // deletion uses the request's context and not the limited one, so time spent on the run does not
  // count against it.
  if (!body.removeHost) {
    message = "The agent service was stopped and removed from " + body.address +
              ". The host record itself remains in Wendrel -- delete it separately (Remove from "
              "management) if you also want to forget this host.";
  } else if (auto del = store->DeleteHost(r.context(), host); !del) {
    log.Error("host record removal after uninstall failed", {{"host", host}, {"err", del.error()}});
    message = "The agent was uninstalled from " + body.address +
              ", but removing the host's record from Wendrel failed: " + del.error().message() +
              ". Remove it separately (Remove from management).";
  } else {
    audit(r, host, "DeleteHost", "removed from management as part of agent uninstall");
    message = "The agent service was stopped and removed from " + body.address +
              ", and the host's record was removed from Wendrel.";
  }
  writeJSON(w, 200, uninstallReply{"uninstalled", host, std::move(message)});
}

// ---------------------------------------------------------------------------
// The task.

namespace {

// Sets the job "Running" with a percentage every period until stopped:
// 15%, 20%, ... 90%, then 90% again. stop() returns once no further write
// can come.
class progressTicker {
 public:
  // The thread waits one period before its first report, so a run shorter than that reports
  // nothing. percent starts at 10 and is raised before each report, hence the first 15.
  progressTicker(Duration period, std::function<void(int)> report)
      : thread_([this, period, report = std::move(report)] {
          int percent = 10;
          std::unique_lock lock(mu_);
          // wait_for gives the predicate's value: false when the period ran out, which means
          // report, and true once stopped, which ends the thread.
          while (!cv_.wait_for(lock, period, [this] { return stopped_; })) {
            if (percent < 90) percent += 5;
            // The lock is not held during the report, so stop() can set its flag while a slow
            // write is under way. The flag is looked at again before the next wait.
            lock.unlock();
            report(percent);
            lock.lock();
          }
        }) {}
  ~progressTicker() { stop(); }

  // The join waits for a report in progress, which is what makes the promise above hold. A second
  // call finds nothing to join, so the destructor may follow an explicit stop(). The report itself
  // must not call it, as a thread cannot join itself.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; once true it is never reset, so a ticker cannot be started again.
  bool stopped_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace

// Gives a newly onboarded host a first desired state, made of the baseline plus fqdn, site label
// and DNS servers. A host that already has a desired state keeps it, so redeploying an agent does
// not overwrite its configuration.
void Server::authorBaselineDesired(const std::string& host, const std::string& fqdn,
                                   const std::string& site) {
  // No actor: the spec history names "system".
  const Context ctx;
  auto existing = store->GetHost(ctx, host);
  if (existing && *existing && (*existing)->hasDesired) return;
  types::Host baseline = baselineHost(host);
  baseline.spec.fqdn = fqdn;
  if (!site.empty()) baseline.meta.labels = std::map<std::string, std::string>{{"site", site}};
  // A setting that cannot be read counts as empty text here, and the baseline is still written.
  auto dns = store->GetSetting(ctx, std::string(kDNSServersSetting));
  baseline.spec.networking.dnsServers = splitDNS(dns.value_or(std::string()));
  // A failure is only logged and not returned: the agent is already deployed, and runOnboard goes
  // on to mark the job "Succeeded".
  if (auto put = store->PutDesiredHost(ctx, baseline); !put) {
    log.Warn("onboard: author baseline desired failed", {{"host", host}, {"err", put.error()}});
    return;
  }
  log.Info("onboard: authored baseline desired", {{"host", host}});
}

// Drains the host, runs the bootstrap, then writes the outcome; each way out leaves the job
// "Failed" or "Succeeded". user and password open the remote session here, while the script
// already has its own copy filled in.
void Server::runOnboard(const std::string& jobID, const std::string& host, const std::string& fqdn,
                        const std::string& address, const std::string& user,
                        const std::string& password, const std::string& script,
                        const std::string& site) {
  // Every write of the job's state runs under a context of its own: the
  // outcome follows a bootstrap that may have spent all of its time.
  auto setJob = [this, &jobID](const std::string& state, const std::string& message) {
    (void)store->UpdateJobState(Context(), jobID, state, message);
  };

  // Declared outside the block so that it outlasts the drain's context and is held all through the
  // bootstrap.
  quiesce::Release release;
  {
    const Context drainCtx = Context().WithTimeout(onboardTiming.drainLimit);
    auto drained = drainHost(drainCtx, host, jobID,
                             [&setJob](const std::string& text) { setJob("Running", text); });
    if (!drained) {
      log.Warn("agent update deferred; host is busy", {{"host", host}, {"err", drained.error()}});
      // A host that does not drain in time ends the job before anything has run on it, so the
      // agent there is untouched.
      setJob("Failed", drained.error().message());
      return;
    }
    release = std::move(*drained);
  }

  remoteOutput run;
  {
    const Context bootCtx = Context().WithTimeout(onboardTiming.bootstrapLimit);
    progressTicker ticker(onboardTiming.tickerPeriod, [&setJob, &address](int percent) {
      setJob("Running", fmt::format("Deploying agent to {} — {}%", address, percent));
    });
    run = runRemote(bootCtx, address, user, password, script);
    // Stopped before any later state is written: a late tick would set a finished job back to
    // "Running".
    ticker.stop();
  }
  // Called ahead of the check on the result, so a failed bootstrap gives the host back as well. It
  // may be empty, hence the test.
  if (release) release();

  if (!run.ok()) {
    const std::string fault =
        run.error ? run.error->Fault : std::string(remote::kFaultUnrecognised);
    const std::string detail = run.error ? run.error->Detail : std::string();
    log.Error("onboard bootstrap failed", {{"host", host},
                                          {"address", address},
                                          {"fault", fault},
                                          {"err", run.errorText()},
                                          {"detail", detail}});
    // The advice is looked up in the script's output, not in the error text. Either headline is
    // followed by the start of that output, so the raw cause stays visible in the job.
    std::string headline = classifyBootstrapError(run.output);
    if (headline.empty()) headline = "bootstrap failed: " + run.errorText();
    setJob("Failed", headline + "\n" + trimmedOutput(run.output));
    return;
  }

  log.Info("onboarded host", {{"host", host}, {"address", address}});
  // The ticker ends at 90%, so the figure shown never goes back.
  setJob("Running", "Deploying agent to " + address + " — 95% (finalising)");
  // Done before the final state, so that whoever sees "Succeeded" knows the baseline has already
  // been attempted.
  authorBaselineDesired(host, fqdn, site);
  setJob("Succeeded", "agent deployed via onboard — 100%");
}

}  // namespace wendrel::rest
