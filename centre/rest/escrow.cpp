// POST /api/v1/backup/key-escrow and POST /api/v1/backup/key-escrow/verify:
// the secret key sealed under an administrator's passphrase, and the proof
// that an escrow opens to the key this centre runs on.
#include <openssl/crypto.h>

#include "base/json_indent.h"
#include "centre/rest/download.h"
#include "centre/rest/reply.h"
#include "centre/rest/server.h"
#include "escrow/escrow.h"

namespace wendrel::rest {

namespace {

struct escrowExportBody {
  std::string passphrase;
  std::string confirm;
};
WENDREL_JSON(escrowExportBody, F("passphrase", &R::passphrase), F("confirm", &R::confirm))

struct escrowVerifyBody {
  std::string passphrase;
  // Kept as undecoded text because the verify route may read it twice: once through escrow::Parse,
  // and again to recover format and kdf for the unsupported-format message.
  json::Raw escrow;
};
WENDREL_JSON(escrowVerifyBody, F("passphrase", &R::passphrase), F("escrow", &R::escrow))

struct escrowVerdict {
  // True by default because a verdict is built after escrow::Open has succeeded; a failed open
  // replies with an error instead.
  bool decrypted = true;
  bool matches = false;
  std::string message;
  Time takenAt;
};
WENDREL_JSON(escrowVerdict, F("decrypted", &R::decrypted), F("matches", &R::matches),
             F("message", &R::message), F("takenAt", &R::takenAt))

constexpr size_t kVerifyBodyLimit = 1 << 20;

// Equal texts, judged without stopping at the first difference.
bool sameKey(std::string_view a, std::string_view b) {
  // The size test comes first because CRYPTO_memcmp reads the same number of bytes from both
  // buffers and would run past the shorter one.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The key is checked before the body is read, so a keyless centre answers 409 even to a body that
// would not decode. After that the order is decode, confirm, passphrase rules, seal, audit, send.
void Server::handleEscrowExport(http::ResponseWriter& w, http::Request& r) {
  if (secretKeyB64.empty()) {
    writeError(w, 409,
               "this centre is running without WENDREL_SECRET_KEY, so there is no key to escrow. "
               "The secrets API is unavailable too \u2014 set the key and restart before taking an "
               "escrow.");
    return;
  }
  escrowExportBody body;
  if (!decodeSmallBody(w, r, body)) return;
  // The confirmation is optional: an empty or absent one skips the comparison.
  if (!body.confirm.empty() && body.confirm != body.passphrase) {
    writeError(w, 400, "the two passphrases do not match");
    return;
  }
  if (auto refusal = escrow::CheckPassphrase(body.passphrase); !refusal.empty()) {
    writeError(w, 400, refusal);
    return;
  }
  // The key is sealed as the text held, not as decoded bytes, so a trailing newline survives into
  // the escrow and counts when verify compares.
  auto file = escrow::Seal(secretKeyB64, body.passphrase);
  if (!file) {
    serverError(w, "escrow: seal", file.error());
    return;
  }
  const std::string name = escrow::Filename(*file);
  // Recorded once the seal has succeeded and before the first byte goes out, so an export cut off
  // in transit still leaves its record.
  audit(r, "centre", "ExportKeyEscrow",
        "exported a passphrase-encrypted escrow of WENDREL_SECRET_KEY, which seals the credential "
        "vault and the CA root private key",
        {{"kdf", std::string(escrow::kKDF)}, {"file", name}});
  w.header().set("Content-Type", "application/json");
  setAttachment(w, name);
  w.writeHeader(200);
  // The 200 is already sent by now, so a failed write can be logged but not turned into an error
  // reply.
  if (auto sent = w.write(json::EncodeIndented(*file)); !sent) {
    log.Warn("escrow: write", {{"err", sent.error()}});
  }
}

void Server::handleEscrowVerify(http::ResponseWriter& w, http::Request& r) {
  escrowVerifyBody body;
  if (!decodeSmallBody(w, r, body, "invalid body: ", kVerifyBodyLimit)) return;
  auto file = escrow::Parse(body.escrow.text);
  if (!file) {
    // The package names "this build"; an operator talks to a centre.
    if (escrow::Classify(file.error()) == escrow::Failure::Unsupported) {
      // Parse decoded the file before it judged the format.
      escrow::File f;
      (void)json::Decode(body.escrow.text, f);
      writeError(w, 400, escrow::UnsupportedFormatError(f.format, f.kdf, "this centre"));
      return;
    }
    writeError(w, 400, file.error().message());
    return;
  }
  auto opened = escrow::Open(*file, body.passphrase);
  if (!opened) {
    // A wrong passphrase is the one failure audited here. The next three cases are faults of the
    // file and give a plain 400; the default goes to serverError.
    switch (escrow::Classify(opened.error())) {
      case escrow::Failure::WrongPassphrase:
        audit(r, "centre", "VerifyKeyEscrow", "key escrow verification FAILED to decrypt");
        writeError(w, 400, opened.error().message());
        return;
      case escrow::Failure::Corrupt:
      case escrow::Failure::KDFOutOfRange:
      case escrow::Failure::Unsupported:
        writeError(w, 400, opened.error().message());
        return;
      default:
        serverError(w, "escrow: open", opened.error());
        return;
    }
  }
  escrowVerdict verdict{.takenAt = file->takenAt};
  // Tested before the comparison, which would otherwise report a keyless centre as running on a
  // different key.
  if (secretKeyB64.empty()) {
    verdict.message =
        "decrypts, but this centre is running without WENDREL_SECRET_KEY so there is nothing to "
        "compare it against";
  } else if (sameKey(*opened, secretKeyB64)) {
    verdict.matches = true;
    verdict.message = "decrypts, and matches the key this centre is running on";
  } else {
    verdict.message =
        "decrypts, but it is a DIFFERENT key from the one this centre is running on \u2014 it is "
        "probably an escrow from another centre, or taken before the key was rotated";
  }
  // All three verdict branches meet here, after the last use of the opened key. OPENSSL_cleanse is
  // used because a plain memset before the buffer dies may be optimised away.
  OPENSSL_cleanse(opened->data(), opened->size());
  audit(r, "centre", "VerifyKeyEscrow", "key escrow verified: " + verdict.message);
  // A mismatch is still a 200: the file did open, and matches carries the answer.
  writeJSON(w, 200, verdict);
}

}  // namespace wendrel::rest
