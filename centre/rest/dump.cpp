// GET /api/v1/backup/database.tar: pg_dump's custom-format file behind a
// manifest that fingerprints the key it needs, as one tar.
#include "centre/rest/dump.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "base/unicode.h"
#include "centre/rest/backup.h"
#include "centre/rest/download.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "centre/store/postgres/pg.h"
#include "centre/store/store.h"
#include "dump/dump.h"
#include "escrow/escrow.h"
#include "version/version.h"

extern char** environ;

namespace wendrel::rest {

namespace {

constexpr auto kServerVersionLimit = std::chrono::seconds(8);

// Reads errno as it stands, so it must be called before another call can change it.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Closes a descriptor once.
struct fdCloser {
  // -1 means that nothing is held, which makes reset harmless to repeat and lets the destructor
  // follow an early reset.
  int fd = -1;
  ~fdCloser() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct childOutcome {
  std::string out;
  std::string err;
  std::string failure;  // "exit status N", "signal: killed"; empty on exit 0
};

// "exit status 1" or "signal: killed", as the status says.
std::string endedText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    // strsignal says "Killed"; lowering the first letter gives "signal: killed". The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(status);
}

// What a child never inherits: the key that opens the vault is the centre's
// alone.
constexpr std::string_view kWithheldEnv[] = {"WENDREL_SECRET_KEY"};

// Runs argv (never through a shell) with the centre's environment, less
// kWithheldEnv, plus env (each entry replacing one of the same name),
// standard input from /dev/null, and both outputs collected. The child is
// killed once ctx ends.
Result<childOutcome> runChild(const Context& ctx, const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the four original descriptors out of the child. The copies made by adddup2
  // below do not inherit the flag, so the child keeps just its standard output and error.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Fail(errnoText("pipe"));
  fdCloser outRead{outPipe[0]}, outWrite{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Fail(errnoText("pipe"));
  fdCloser errRead{errPipe[0]}, errWrite{errPipe[1]};

  std::vector<std::string> envText;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    const bool withheld =
        std::find(std::begin(kWithheldEnv), std::end(kWithheldEnv), name) != std::end(kWithheldEnv);
    // An inherited entry that env also names is dropped here and added once below, so the child
    // never sees two values for one name.
    if (!withheld && !env.contains(name)) envText.emplace_back(entry);
  }
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // Pointers are taken only once envText is complete; a later push_back could move the strings and
  // leave them dangling. envText and argText must both outlive the spawn.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = argv;
  for (auto& a : argText) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  // Takes args[0] as a path and does not search PATH, which is why findPgDump returns the folder
  // together with the name.
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // posix_spawn returns its error number instead of setting errno, where errnoText looks for it.
    errno = spawned;
    return Fail(errnoText("start " + argv[0]));
  }
  // The parent must give up its write ends. While it held them, the pipes would never report end
  // of file and the loop below would not finish.
  outWrite.reset();
  errWrite.reset();

  childOutcome outcome;
  bool killed = false;
  pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {errRead.fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  // Counts the pipes not yet at their end. Both are read in one loop because a child blocked on a
  // full error pipe would never finish its output.
  int open = 2;
  char buf[16 << 10];
  while (open > 0) {
    if (!killed && ctx.Cancelled()) {
      ::kill(pid, SIGKILL);
      // Remembered so that the signal is sent once. The loop then goes on reading until the pipes
      // close, and the child is still reaped below.
      killed = true;
    }
    // Wakes at least every 200 ms, so a cancelled context is noticed even while the child prints
    // nothing.
    const int ready = ::poll(fds, 2, 200);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as readable: read then returns what is left in the pipe and finally 0,
      // which closes the entry.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the finished pipe no longer wakes it. The descriptor
        // itself is closed by its fdCloser.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // Collects the status so that no zombie is left behind, trying again when a signal interrupts
  // the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(errnoText("wait for " + argv[0]));
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) outcome.failure = endedText(status);
  return outcome;
}

// A value in key='value' form, quotes and backslashes escaped.
std::string conninfoValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The settings of a connection string, pool settings already removed.
Result<std::vector<std::pair<std::string, std::string>>> parseDSN(const std::string& dsn) {
  auto cfg = store::pg::ParseConfig(dsn);
  if (!cfg) return Fail(std::move(cfg).error());
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cfg->conninfo.c_str(), &err);
  // libpq's message can echo the string, password and all.
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return Fail("invalid connection string", ErrorKind::Invalid);
  std::vector<std::pair<std::string, std::string>> out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // libpq lists each option it knows; a null value means that it was not set, so only settings
    // with a value are passed on.
    if (o->val != nullptr) out.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return out;
}

struct pgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct pgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

// Waits until the connection's socket is ready for reading (or writing),
// the deadline passes or ctx ends.
Status waitSocket(const Context& ctx, PGconn* conn, bool forWrite,
                  Context::Clock::time_point deadline) {
  while (true) {
    if (ctx.Cancelled()) return ctx.Err();
    const auto left = deadline - Context::Clock::now();
    if (left <= Duration::zero()) return Fail("timed out", ErrorKind::Unavailable);
    pollfd p{PQsocket(conn), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    // The cast cuts fractions, so 0.4 ms left would become 0 and make the loop spin; adding 1
    // avoids that. The cap of 200 ms lets cancellation be seen during a long wait.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms + 1, 200)));
    // Errors and hang-ups on the socket count as ready too; the libpq call that follows meets them
    // and reports the failure.
    if (ready > 0) return Ok();
    if (ready < 0 && errno != EINTR) return Fail(errnoText("poll"));
  }
}

}  // namespace

Result<std::string> findPgDump(std::string_view searchPath,
                               std::span<const std::string> fallbackDirs) {
  // stat follows symbolic links, so a link to the real program counts. A folder named pg_dump does
  // not.
  auto usable = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  // Walks the path in order and takes the first match: "/usr/bin::/opt/bin" tries /usr/bin, the
  // working folder, then /opt/bin. An empty searchPath still makes one round, in the working
  // folder.
  while (true) {
    const size_t colon = searchPath.find(':');
    std::string dir(searchPath.substr(0, colon));
    // An empty entry of PATH is the working folder.
    if (dir.empty()) dir = ".";
    if (const std::string p = dir + "/pg_dump"; usable(p) && ::access(p.c_str(), X_OK) == 0) {
      return p;
    }
    if (colon == std::string_view::npos) break;
    searchPath.remove_prefix(colon + 1);
  }
  for (const std::string& dir : fallbackDirs) {
    if (const std::string p = dir + "/pg_dump"; usable(p)) return p;
  }
  return Fail(
      "the database is reachable, but pg_dump is not installed on the machine running this "
      "centre, so no dump can be taken. Install the PostgreSQL client tools here \u2014 on Rocky "
      "that is the 'postgresql' package, on Windows the client selection of the PostgreSQL "
      "installer. If PostgreSQL is running in a container, the client tools still have to be on "
      "this host: Wendrel does not reach into a container it does not manage.",
      ErrorKind::Conflict);
}

// Takes the password out of the connection string because the rest goes onto pg_dump's command
// line, which other users of the machine may be able to list. runPgDump passes the password
// through the environment. host=db password=x user=a leaves "host='db' user='a'".
Result<splitDSN> splitPassword(const std::string& dsn) {
  WASSIGN(auto settings, parseDSN(dsn));
  splitDSN out;
  for (const auto& [key, value] : settings) {
    if (key == "password") {
      out.password = value;
      continue;
    }
    if (!out.conninfo.empty()) out.conninfo += ' ';
    out.conninfo += key + "=" + conninfoValue(value);
  }
  return out;
}

// Returns an empty string when the tool cannot be run or exits with an error, so a manifest can
// still be made without it.
std::string toolVersion(const Context& ctx, const std::string& pgDump) {
  auto ran = runChild(ctx, {pgDump, "--version"}, {});
  if (!ran || !ran->failure.empty()) return {};
  return std::string(TrimSpace(ran->out));
}

std::vector<std::string> pgDumpArgs(const std::string& pgDump, const std::string& file,
                                    const std::string& conninfo, std::string_view scope) {
  std::vector<std::string> args = {pgDump,          "--format=custom", "--no-owner",
                                   "--no-privileges", "--file=" + file, "--dbname=" + conninfo};
  // A scope other than kFull leaves out the rows of the listed tables but keeps their definitions,
  // so a restore still creates them, empty.
  if (scope != dump::kFull) {
    for (std::string_view t : dump::recoveryExcludedTables) {
      args.push_back("--exclude-table-data=" + std::string(t));
    }
  }
  return args;
}

// On success the file belongs to the caller, who must delete it; each failure after its creation
// removes it first.
Result<dumpFile> runPgDump(const Context& ctx, const std::string& pgDump, const std::string& dsn,
                           std::string_view scope, const std::string& tempDir) {
  WASSIGN(splitDSN conn, splitPassword(dsn));
  std::string dir = tempDir;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  std::string path = dir + "/wendrel-db-XXXXXX.dump";
  // mkstemps makes the file 0600: it will hold the sealed vault.
  const int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return Fail(errnoText("create dump file"));
  ::close(fd);
  auto removeFile = [&] { ::unlink(path.c_str()); };

  std::map<std::string, std::string> env;
  // Without a password the variable is not set here, and an inherited PGPASSWORD stays in effect.
  if (!conn.password.empty()) env["PGPASSWORD"] = conn.password;
  auto ran = runChild(ctx, pgDumpArgs(pgDump, path, conn.conninfo, scope), env);
  if (!ran) {
    removeFile();
    return Fail(std::move(ran).error());
  }
  if (!ran->failure.empty()) {
    removeFile();
    const std::string_view said = TrimSpace(ran->err);
    // Puts pg_dump's own words first and the exit status after them; a silent failure is reported
    // by its status alone.
    return Fail(said.empty() ? ran->failure : std::string(said) + ": " + ran->failure);
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // The message is built before removeFile, because unlink can overwrite errno.
    Error err(errnoText("stat dump file"));
    removeFile();
    return Fail(std::move(err));
  }
  if (st.st_size == 0) {
    removeFile();
    return Fail("pg_dump produced an empty file");
  }
  return dumpFile{.path = path, .size = static_cast<uint64_t>(st.st_size)};
}

Result<std::string> serverVersion(const Context& ctx, const std::string& dsn) {
  // One deadline for connecting and asking together, so a slow connection leaves less time for the
  // query.
  const auto deadline = Context::Clock::now() + kServerVersionLimit;
  WASSIGN(auto settings, parseDSN(dsn));
  std::vector<const char*> keys, values;
  // The pointers lead into settings, which must stay alive and unchanged until the connection has
  // been started.
  for (const auto& [k, v] : settings) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // Starts without blocking, unlike PQconnectdbParams, so waitSocket can apply the deadline and
  // the cancellation to each step.
  std::unique_ptr<PGconn, pgConnDeleter> conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) return Fail("server version: connect failed");
  // libpq asks callers to begin as if the last poll had returned WRITING, so the first wait is for
  // a writable socket. waitSocket asks for the socket anew on each call, since it can change while
  // connecting.
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;) {
    if (st == PGRES_POLLING_FAILED) return Fail("server version: connect failed");
    WTRY(waitSocket(ctx, conn.get(), st == PGRES_POLLING_WRITING, deadline));
    st = PQconnectPoll(conn.get());
  }
  if (PQsendQuery(conn.get(), "SHOW server_version") != 1) {
    return Fail("server version: query failed");
  }
  // PQgetResult would block while the answer is incomplete, so input is consumed until libpq is no
  // longer busy.
  while (PQisBusy(conn.get())) {
    WTRY(waitSocket(ctx, conn.get(), false, deadline));
    if (PQconsumeInput(conn.get()) != 1) return Fail("server version: query failed");
  }
  std::unique_ptr<PGresult, pgResultDeleter> res(PQgetResult(conn.get()));
  if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != 1) {
    return Fail("server version: query failed");
  }
  // Copied into a string because the value belongs to res, which is cleared on return.
  return std::string(PQgetvalue(res.get(), 0, 0));
}

// Reads the leading digits: "16.2" gives 16, and text that is empty or starts otherwise gives 0.
// Stopping after 18 digits keeps the sum within int64_t.
int64_t postgresMajor(std::string_view version) {
  int64_t n = 0;
  size_t i = 0;
  for (; i < version.size() && i < 18 && version[i] >= '0' && version[i] <= '9'; ++i) {
    n = n * 10 + (version[i] - '0');
  }
  return n;
}

// 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB". The first division is
// done before the loop, so unit 0 already means K, and 5 is the last index of kUnits.
std::string byteSize(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr char kUnits[] = "KMGTPE";
  double v = static_cast<double>(n) / 1024;
  int unit = 0;
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %ciB", v, kUnits[unit]);
  return buf;
}

// Has no way to fail: a fact that cannot be had keeps its default, so trouble with a version or a
// fingerprint does not cost the operator a finished dump.
dump::Manifest Server::buildDumpManifest(const Context& ctx, const dump::Scope& scope,
                                         const std::string& pgDump) {
  dump::Manifest m;
  m.format = 1;
  m.wendrelVersion = std::string(version::kVersion);
  m.takenAt = store->Now().UTC();
  m.scope = scope;
  m.pgDumpVersion = toolVersion(ctx, pgDump);
  if (scope == dump::kRecovery) {
    m.excludedTables.assign(std::begin(dump::recoveryExcludedTables),
                            std::end(dump::recoveryExcludedTables));
  }
  if (auto v = serverVersion(ctx, databaseDSN); v) {
    m.postgresVersion = std::move(*v);
    m.postgresMajor = postgresMajor(m.postgresVersion);
  } else {
    log.Warn("db backup: server version", {{"err", v.error()}});
  }
  if (!secretKeyB64.empty()) {
    if (auto fp = escrow::KeyFingerprint(secretKeyB64); fp) m.keyFingerprint = std::move(*fp);
  }
  if (ca) m.caFingerprint = ca::Fingerprint(ca->CACertPEM());
  if (auto b = buildConfigBackup(ctx); b) m.objectCounts = std::move(b->objectCounts);
  // Comes last because the text is made from the manifest itself and needs the fields above filled
  // in.
  m.READ_THIS_FIRST = dump::ReadThisFirst(m);
  return m;
}

// Work that can still be refused with a status comes first: finding the tool, then the whole dump
// into a temporary file. Once the 200 is out, a failure can only be logged and the download ends
// short.
void Server::handleDatabaseBackup(http::ResponseWriter& w, http::Request& r) {
  if (databaseDSN.empty()) {
    writeError(w, 409,
               "this centre is running on the in-memory store, so there is no database to dump. "
               "Start it with -db pointing at PostgreSQL.");
    return;
  }
  // Only the exact value of kFull selects a full dump; a missing or unknown scope falls back to
  // recovery.
  const dump::Scope scope(r.query("scope") == dump::kFull ? dump::kFull : dump::kRecovery);
  const char* pathEnv = std::getenv("PATH");
  auto pgDump = findPgDump(dumpTools.searchPath.empty() ? (pathEnv ? pathEnv : "")
                                                        : dumpTools.searchPath,
                           dumpTools.fallbackDirs);
  if (!pgDump) {
    writeError(w, 409, pgDump.error().message());
    return;
  }
  auto made = runPgDump(r.context(), *pgDump, databaseDSN, scope, dumpTools.tempDir);
  if (!made) {
    serverError(w, "pg_dump", made.error());
    return;
  }
  // From here the file goes when the handler returns, whatever happens.
  struct remover {
    std::string path;
    ~remover() { ::unlink(path.c_str()); }
  } cleanup{made->path};

  const dump::Manifest m = buildDumpManifest(r.context(), scope, *pgDump);
  const std::string file = "wendrel-db-" + fileStamp(m.takenAt) + "-" + scope + ".tar";
  // Recorded before the first byte is sent, so an export that breaks off midway is still on
  // record.
  audit(r, "centre", "BackupDatabase",
        "exported a " + scope + " database backup (" + byteSize(made->size) + ", PostgreSQL " +
            m.postgresVersion +
            "); it carries the credential vault and the CA root SEALED with WENDREL_SECRET_KEY, "
            "so it must be stored apart from the key escrow",
        {{"file", file},
         {"scope", scope},
         {"keyFingerprint", m.keyFingerprint},
         {"excluded", std::to_string(m.excludedTables.size())}});
  w.header().set("Content-Type", "application/x-tar");
  setAttachment(w, file);
  w.writeHeader(200);

  // Declared after cleanup, so the descriptor is closed before the file is unlinked.
  fdCloser in{::open(made->path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    log.Warn("db backup: reopen dump", {{"err", Error(errnoText("open"))}});
    return;
  }
  // Returns 0 at the end of the file and may return fewer than n bytes before it; an interrupted
  // read is repeated.
  const dump::Source source = [&](char* buf, size_t n) -> Result<size_t> {
    while (true) {
      const ssize_t got = ::read(in.fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(errnoText("read dump"));
    }
  };
  const dump::Sink sink = [&](std::string_view bytes) { return w.write(bytes); };
  // The size measured after pg_dump ended is handed over up front, since a tar header states a
  // member's length before its bytes.
  if (auto written = dump::Write(sink, m, made->size, source); !written) {
    log.Warn("db backup: write archive", {{"err", written.error()}});
  }
}

}  // namespace wendrel::rest
