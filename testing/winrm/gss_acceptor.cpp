/*
 * Wraps the accepting side of an NTLM sign-in around GSSAPI calls. Step feeds the initiator's
 * tokens into one context until the library reports it complete, and Wrap and Unwrap refuse to
 * work before that. The context, the credential and the completion flag live in the Acceptor, so
 * one object must see a connection's tokens in order. Buffers the library hands out are copied
 * into strings and released by take. PresentedUser stands apart: it parses a raw message and
 * touches no context.
 */
#include "testing/winrm/gss_acceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <cstdlib>

#include "base/unicode.h"

// gss-ntlmssp leaks a little per context (digests it fetches, credential
// records), which is not ours to mend. What it allocates inside our calls into
// it is kept out of leak reports, and nothing else: a suppression by module
// would need the full unwinder on every allocation (its frames sit below
// libcrypto's, which carry no frame pointers), and that slowed every test
// binary linking this fake several times over.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
using GssLeaksIgnored = __lsan::ScopedDisabler;
#else
// Without AddressSanitizer the guard does nothing, but the methods below can declare it either
// way.
struct GssLeaksIgnored {
  GssLeaksIgnored() {}  // user-provided, so that a guard is not an unused variable
};
#endif

namespace wendrel::testing::winrm {
namespace {

// gss-ntlmssp's mechanism, 1.3.6.1.4.1.311.2.2.10.
gss_OID_desc ntlmMech = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// Joins the texts for the major (GSSAPI) and minor (mechanism) codes with "; ". One code may have
// several messages: gss_display_status keeps its place in ctx and sets it to 0 after the last.
std::string statusText(OM_uint32 major, OM_uint32 minor) {
  std::string out;
  for (auto [code, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
    OM_uint32 ctx = 0, min = 0;
    do {
      gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
      if (gss_display_status(&min, code, type, &ntlmMech, &ctx, &msg) != GSS_S_COMPLETE) break;
      if (!out.empty()) out += "; ";
      out.append(static_cast<const char*>(msg.value), msg.length);
      gss_release_buffer(&min, &msg);
    } while (ctx != 0);
  }
  return out;
}

// Copies the buffer before releasing it, because the library owns the memory behind b.
std::string take(gss_buffer_desc& b) {
  std::string s(static_cast<const char*>(b.value), b.length);
  OM_uint32 min = 0;
  gss_release_buffer(&min, &b);
  return s;
}

// The caller must make sure that at + 1 is inside s; field does so with its size check.
uint16_t le16(std::string_view s, size_t at) {
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

// Reads an NTLM field descriptor: two bytes of length, two of allocated length, four of offset,
// little-endian. For example 06 00 06 00 40 00 00 00 means 6 bytes at offset 64, so the message
// must hold at least 70 bytes; otherwise the result is empty.
std::string field(std::string_view msg, size_t at) {
  if (msg.size() < at + 8) return "";
  size_t len = le16(msg, at);
  size_t off = size_t(le16(msg, at + 4)) | size_t(le16(msg, at + 6)) << 16;
  if (off + len > msg.size()) return "";
  return DecodeUTF16LE(msg.substr(off, len));
}

}  // namespace

void SetUserFile(const std::string& path) { ::setenv("NTLM_USER_FILE", path.c_str(), 1); }

struct Acceptor::Impl {
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  ~Impl() {
    GssLeaksIgnored ignored;
    OM_uint32 min = 0;
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&min, &ctx, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&min, &cred);
  }
};

Acceptor::Acceptor() : impl_(std::make_unique<Impl>()) {}
Acceptor::~Acceptor() = default;

Result<std::string> Acceptor::Step(std::string_view token) {
  GssLeaksIgnored ignored;
  OM_uint32 min = 0;
  // The credential is acquired on the first token and kept for the later ones.
  if (impl_->cred == GSS_C_NO_CREDENTIAL) {
    gss_OID_set_desc mechs = {1, &ntlmMech};
    OM_uint32 maj = gss_acquire_cred(&min, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT,
                                     &impl_->cred, nullptr, nullptr);
    if (GSS_ERROR(maj)) return Fail("gss_acquire_cred: " + statusText(maj, min));
  }
  gss_buffer_desc in{token.size(), const_cast<char*>(token.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 flags = 0;
  OM_uint32 maj =
      gss_accept_sec_context(&min, &impl_->ctx, impl_->cred, &in, GSS_C_NO_CHANNEL_BINDINGS,
                             nullptr, nullptr, &out, &flags, nullptr, nullptr);
  // Taken before the error check, so that an output buffer is released on failure too.
  std::string reply = take(out);
  if (GSS_ERROR(maj)) return Fail("gss_accept_sec_context: " + statusText(maj, min));
  // GSS_S_CONTINUE_NEEDED is not an error: it leaves this false and the reply is the token to send
  // back.
  complete_ = maj == GSS_S_COMPLETE;
  return reply;
}

Result<std::string> Acceptor::Wrap(std::string_view plain) {
  GssLeaksIgnored ignored;
  if (!complete_) return Fail("wrap before the context is complete");
  OM_uint32 min = 0;
  int conf = 0;
  gss_buffer_desc in{plain.size(), const_cast<char*>(plain.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 maj = gss_wrap(&min, impl_->ctx, 1, GSS_C_QOP_DEFAULT, &in, &conf, &out);
  if (GSS_ERROR(maj)) return Fail("gss_wrap: " + statusText(maj, min));
  // gss_wrap can succeed without encrypting, so conf is checked and such output is released, not
  // returned.
  if (!conf) {
    take(out);
    return Fail("gss_wrap gave no confidentiality");
  }
  return take(out);
}

Result<std::string> Acceptor::Unwrap(std::string_view wrapped) {
  GssLeaksIgnored ignored;
  if (!complete_) return Fail("unwrap before the context is complete");
  OM_uint32 min = 0;
  int conf = 0;
  gss_buffer_desc in{wrapped.size(), const_cast<char*>(wrapped.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 maj = gss_unwrap(&min, impl_->ctx, &in, &out, &conf, nullptr);
  if (GSS_ERROR(maj)) return Fail("gss_unwrap: " + statusText(maj, min));
  if (!conf) {
    take(out);
    return Fail("the message was signed but not sealed");
  }
  return take(out);
}

std::string PresentedUser(std::string_view msg) {
  // The signature's length is given because its eighth byte is a NUL, which would end a plain
  // literal early. Byte 8 is the message type, 3 for AUTHENTICATE.
  if (msg.size() < 52 || msg.substr(0, 8) != std::string_view("NTLMSSP\0", 8) || msg[8] != 3) {
    return "";
  }
  // The domain descriptor is at 28 and the user's at 36; "LAB" and "svc" give "LAB\svc". Nothing
  // here checks the password proof.
  std::string domain = field(msg, 28);
  std::string user = field(msg, 36);
  return domain.empty() ? user : domain + "\\" + user;
}

}  // namespace wendrel::testing::winrm
