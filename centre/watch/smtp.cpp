/*
 * Delivers one message over a TCP connection by speaking the client side of SMTP. smtpSend splits
 * the address, opens a Session and hands it to exchange, which sends commands in protocol order
 * and checks each reply before the next step. Session turns asynchronous socket calls into
 * blocking ones that share one deadline, and moves its reads and writes to TLS once StartTLS has
 * run. The first failure travels back as a Status and ends the conversation.
 */
#include "centre/watch/smtp.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <cctype>
#include <istream>
#include <map>

#include "base/base64.h"
#include "base/net.h"
#include "base/unicode.h"

namespace wendrel::watch {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The name the client greets with; the relay learns nothing from it.
constexpr std::string_view kHelloName = "localhost";
// Bounds one reply line, so a relay cannot make the client buffer forever.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// One complete server reply, possibly spread over several lines that share a code. A code of 0
// means no line has been read yet.
struct Reply {
  int code = 0;
  std::string text;  // the lines' texts joined with "\n"
  std::vector<std::string> lines;
};

bool isLocal(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// One session over one connection. Every step runs on the io_context until
// it completes or the session's deadline passes; at the deadline the socket
// is closed and the step fails.
class Session {
 public:
  // The deadline is fixed here, not per step, so time spent on connecting is no longer available
  // to later commands.
  Session(std::string addr, const SmtpOptions& options)
      : addr_(std::move(addr)),
        options_(options),
        deadline_(std::chrono::steady_clock::now() + options.timeout),
        sock_(io_),
        tlsCtx_(ssl::context::tls_client) {}

  // Resolves the name, then tries the resulting endpoints in turn until one accepts. The handler
  // fills endpoints by reference, which works because run does not return before the handler has
  // finished.
  Status Connect(const std::string& host, const std::string& port) {
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    auto ec = run([&](auto done) {
      resolver.async_resolve(host, port, [&, done](const error_code& e, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        done(e);
      });
    });
    if (ec) return fail("dial " + addr_, ec);
    ec = run([&](auto done) {
      asio::async_connect(sock_, endpoints, [done](const error_code& e, const tcp::endpoint&) { done(e); });
    });
    if (ec) return fail("dial " + addr_, ec);
    return Ok();
  }

  // Sends one command line.
  Status Send(std::string_view line) { return write(std::string(line) + "\r\n"); }
  // Sends bytes as they are.
  Status SendRaw(std::string data) { return write(std::move(data)); }

  // Reads one reply and checks its code: a one-digit want checks the class,
  // two digits the first two, three the whole code.
  Result<Reply> Expect(int want, std::string_view step) {
    Reply reply;
    while (true) {
      std::string line;
      WTRY(readLine(line));
      // Three digits are required before stoi sees them, so the conversion cannot throw. A bare
      // "250" is accepted; otherwise the fourth character must be a space or a hyphen.
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) ||
          !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return Fail("smtp: short or malformed reply from " + addr_ + ": " + line);
      }
      const int code = std::stoi(line.substr(0, 3));
      // The lines of one reply must repeat the same code; a change means the two sides no longer
      // agree on where a reply ends.
      if (reply.code != 0 && code != reply.code) {
        return Fail("smtp: mixed reply codes from " + addr_);
      }
      reply.code = code;
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (!reply.text.empty()) reply.text += "\n";
      reply.text += reply.lines.back();
      // A hyphen after the code announces another line, a space or nothing ends the reply:
      // "250-SIZE" continues, "250 HELP" is the last.
      if (line.size() == 3 || line[3] == ' ') break;
    }
    // Integer division drops the digits not asked for: want 25 accepts 251, since 251 / 10 is 25,
    // while want 250 refuses it.
    const bool ok = want < 10    ? reply.code / 100 == want
                    : want < 100 ? reply.code / 10 == want
                                 : reply.code == want;
    if (!ok) return Fail(fmt::format("smtp: {}: {:03d} {}", step, reply.code, reply.text));
    return reply;
  }

  // Upgrades the open connection in place. It must follow the 220 reply to STARTTLS, and host has
  // to be the bare name or address, because it is matched against the certificate.
  Status StartTLS(const std::string& host) {
    // Anything the relay sent ahead of the handshake would be read as if it
    // came over TLS: refuse it.
    if (buf_.size() > 0) return Fail("smtp: data after STARTTLS reply from " + addr_);
    error_code ec;
    if (options_.caFile.empty()) {
      tlsCtx_.set_default_verify_paths(ec);
    } else {
      tlsCtx_.load_verify_file(options_.caFile, ec);
    }
    if (ec) return fail("tls trust store", ec);
    tlsCtx_.set_verify_mode(ssl::verify_peer);
    // The stream takes its settings from the context when it is built, so the trust store and
    // verify mode are set before this. From here on write and readLine go through TLS.
    tls_.emplace(sock_, tlsCtx_);
    SSL* s = tls_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    error_code ipErr;
    // Parsing serves only to tell an address from a name. An address is matched against the
    // certificate's IP entries, a name against its host names.
    asio::ip::make_address(host, ipErr);
    if (!ipErr) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        return Fail("smtp: bad relay address " + host);
      }
    } else {
      if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
        return Fail("smtp: bad relay name " + host);
      }
      // Tells a relay serving several names which certificate to present. The extension carries
      // host names only, so it is left out for addresses.
      SSL_set_tlsext_host_name(s, host.c_str());
    }
    ec = run([&](auto done) {
      tls_->async_handshake(ssl::stream_base::client, [done](const error_code& e) { done(e); });
    });
    if (ec) return fail("tls handshake with " + addr_, ec);
    return Ok();
  }

  bool tls() const { return tls_.has_value(); }

  void Close() {
    error_code ignored;
    sock_.close(ignored);
  }

 private:
  // Runs one asynchronous step to its end or to the deadline.
  template <class Start>
  error_code run(Start start) {
    // Stays empty until the handler runs, which is how completion is told apart from a deadline
    // that passed.
    std::optional<error_code> result;
    start([&result](const error_code& e) { result = e; });
    // An io_context that has run out of work stays stopped, and without a restart the next step
    // would return at once without running.
    io_.restart();
    io_.run_until(deadline_);
    if (result) return *result;
    timedOut_ = true;
    Close();
    io_.restart();
    // The handler holds references to result and to the caller's buffers, so it has to run before
    // this frame goes away.
    io_.run();  // lets the cancelled step finish
    return asio::error::timed_out;
  }

  // After a timeout the error code would only say that the operation was cut off, so the message
  // names the session's whole time limit instead.
  Status fail(const std::string& step, const error_code& ec) {
    if (timedOut_) {
      return Fail("smtp: no reply from " + addr_ + " within " + FormatDuration(options_.timeout));
    }
    return Fail("smtp: " + step + ": " + ec.message());
  }

  // Takes data by value so that the bytes outlive the asynchronous write, which only refers to
  // them.
  Status write(std::string data) {
    auto ec = run([&](auto done) {
      auto handler = [done](const error_code& e, size_t) { done(e); };
      if (tls_) {
        asio::async_write(*tls_, asio::buffer(data), handler);
      } else {
        asio::async_write(sock_, asio::buffer(data), handler);
      }
    });
    if (ec) return fail("write to " + addr_, ec);
    return Ok();
  }

  // A read may fetch more than one line. The surplus stays in buf_ for the next call, and StartTLS
  // looks there for early data. A line that fills the buffer without a CRLF fails the read.
  Status readLine(std::string& line) {
    auto ec = run([&](auto done) {
      auto handler = [done](const error_code& e, size_t) { done(e); };
      if (tls_) {
        asio::async_read_until(*tls_, buf_, "\r\n", handler);
      } else {
        asio::async_read_until(sock_, buf_, "\r\n", handler);
      }
    });
    if (ec) return fail("read from " + addr_, ec);
    std::istream in(&buf_);
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Ok();
  }

  std::string addr_;
  SmtpOptions options_;
  std::chrono::steady_clock::time_point deadline_;
  asio::io_context io_;
  tcp::socket sock_;
  ssl::context tlsCtx_;
  // Refers to sock_ and uses tlsCtx_, so it is declared after them and destroyed before them.
  // Empty means the session is still in plain text.
  std::optional<ssl::stream<tcp::socket&>> tls_;
  asio::streambuf buf_{kMaxReplyBytes};
  bool timedOut_ = false;
};

// The extensions an EHLO reply offers, keyed upper-case, with their
// parameters.
std::map<std::string, std::string> extensions(const Reply& ehlo) {
  std::map<std::string, std::string> out;
  // Starts at 1 because the first line is the server's greeting, not an extension.
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string& l = ehlo.lines[i];
    const size_t sp = l.find(' ');
    // "AUTH PLAIN LOGIN" is stored as AUTH with "PLAIN LOGIN"; a line without a space becomes a
    // key with an empty value.
    out[ToUpper(l.substr(0, sp))] = sp == std::string::npos ? "" : l.substr(sp + 1);
  }
  return out;
}

// The message with dot-stuffing and the final dot line.
std::string dotStuffed(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + 8);
  bool lineStart = true;
  for (char c : msg) {
    // A line holding a single dot ends the message in SMTP, so a leading dot is doubled and the
    // receiver removes it again: ".a" travels as "..a".
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  // The final dot must stand on its own line. A message lacking a last newline gets one; an empty
  // message becomes just the dot line.
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

Result<Reply> command(Session& s, std::string_view line, int want, std::string_view step) {
  WTRY(s.Send(line));
  return s.Expect(want, step);
}

Status exchange(Session& s, const std::string& host, const std::optional<SmtpAuth>& auth,
                std::string_view from, const std::vector<std::string>& to, std::string_view msg) {
  WTRY(s.Expect(220, "greeting"));
  std::map<std::string, std::string> ext;
  // Fills ext from EHLO. If that fails it falls back to HELO with ext empty, so no optional
  // feature is assumed.
  auto hello = [&]() -> Status {
    auto ehlo = command(s, "EHLO " + std::string(kHelloName), 250, "EHLO");
    if (ehlo) {
      ext = extensions(*ehlo);
      return Ok();
    }
    ext.clear();
    auto helo = command(s, "HELO " + std::string(kHelloName), 250, "HELO");
    if (!helo) return Fail(helo.error());
    return Ok();
  };
  WTRY(hello());
  if (ext.contains("STARTTLS")) {
    WTRY(command(s, "STARTTLS", 220, "STARTTLS"));
    WTRY(s.StartTLS(host));
    // Greets again because the extensions read in plain text no longer count after the upgrade;
    // relays often offer AUTH only now.
    WTRY(hello());
  }
  if (auth) {
    // Both checks come before the credentials are encoded or sent.
    if (!ext.contains("AUTH")) return Fail("smtp: server doesn't support AUTH");
    if (!s.tls() && !isLocal(host)) return Fail("smtp: unencrypted connection");
    std::string plain;
    // PLAIN expects an authorization identity, the user and the password separated by NUL bytes.
    // The identity is left empty, hence the leading NUL.
    plain += '\0';
    plain += auth->user;
    plain += '\0';
    plain += auth->password;
    auto reply = command(s, "AUTH PLAIN " + EncodeStdBase64(plain), 235, "AUTH");
    if (!reply) return Fail(reply.error());
  }
  std::string mail = "MAIL FROM:<" + std::string(from) + ">";
  if (ext.contains("8BITMIME")) mail += " BODY=8BITMIME";
  WTRY(command(s, mail, 250, "MAIL FROM"));
  // One refused recipient ends the attempt before DATA, so nobody receives the message. The
  // two-digit 25 also admits 251, the reply for a forwarded recipient.
  for (const auto& r : to) WTRY(command(s, "RCPT TO:<" + r + ">", 25, "RCPT TO"));
  WTRY(command(s, "DATA", 354, "DATA"));
  WTRY(s.SendRaw(dotStuffed(msg)));
  WTRY(s.Expect(250, "end of data"));
  WTRY(command(s, "QUIT", 221, "QUIT"));
  return Ok();
}

}  // namespace

// The connection goes to the host in addr, while host decides the certificate check and whether
// the relay counts as local.
Status smtpSend(std::string_view addr, std::string_view host, const std::optional<SmtpAuth>& auth,
                std::string_view from, const std::vector<std::string>& to, std::string_view msg,
                const SmtpOptions& options) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error().Wrap("smtp"));
  // The host part as written may carry the brackets of an IPv6 literal.
  std::string name(host);
  // Turns "[::1]" into "::1", the form that isLocal and the address parser recognise.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  Session s{std::string(addr), options};
  WTRY(s.Connect(hp->host, hp->port));
  auto done = exchange(s, name, auth, from, to, msg);
  s.Close();
  return done;
}

}  // namespace wendrel::watch
