// Byte-exact wire vectors: the same text must give the same bytes through
// our generated code and through protoc reading the schema file itself, so
// neither the schema nor the generated code can drift from what agents send.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "wendrel.pb.h"

namespace {

namespace pb = google::protobuf;

// The message name is given without its package, the content in protobuf text format, and the
// expected bytes in lower-case hex, as toHex writes them.
struct Vector {
  std::string message;
  std::string text;
  std::string hex;
};

const std::vector<Vector>& vectors() {
  // Fields are written in number order, whatever order the text or the schema has. In the first
  // vector windows_licence (19, tag 9a01) comes before cluster_node (70, tag b204). The tag is
  // number * 8 + wire type, so 70 * 8 + 2 = 562, which as a varint is b2 04.
  static const std::vector<Vector> v = {
      {"HostStatus", R"(cluster_node:"Up" windows_licence{edition:"x"})", "9a01030a0178b204025570"},
      {"HostSpec", R"(bmc{address:"b"} windows_licence{edition:"e"})", "a201030a0165aa01030a0162"},
      {"ClusterStatus", "state_unreadable:true", "e00301"},
      {"ISCSIStatus", R"(initiator_iqn:"i")", "420169"},
      {"CSVSourceSpec", "lun:0", "1800"},
      {"VMIntegrationServices", "vss:false", "3000"},
      {"PullDesiredStateResponse", "host{status{}}", "1a021a00"},
  };
  return v;
}

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0x9a could be negative as a plain char and would
  // index outside the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

// Reads two digits at a time and ignores an odd one at the end. std::stoi throws if a pair does
// not start with a hex digit.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Returns null for an unknown name; otherwise the caller owns a new, empty message.
std::unique_ptr<pb::Message> newMessage(const std::string& name) {
  const pb::Descriptor* d = wendrel::v1::Host::descriptor()->file()->FindMessageTypeByName(name);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

TEST(ProtoWire, GeneratedCodeEncodesTheVectors) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.message + " " + v.text);
    std::unique_ptr<pb::Message> msg = newMessage(v.message);
    ASSERT_NE(msg, nullptr);
    ASSERT_TRUE(pb::TextFormat::ParseFromString(v.text, msg.get()));
    EXPECT_EQ(toHex(msg->SerializeAsString()), v.hex);

    // And back: the bytes decode to the same message.
    std::unique_ptr<pb::Message> back = newMessage(v.message);
    ASSERT_TRUE(back->ParseFromString(fromHex(v.hex)));
    // Equality includes presence, so a lun that came back unset would differ from lun:0.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*msg, *back)) << back->ShortDebugString();
  }
}

// Runs protoc on the schema file as checked in, the way a third party
// building an agent would.
std::string protocEncode(const std::string& message, const std::string& text) {
  // mkstemp writes the real name over the X's, so this must be a writable array.
  char inPath[] = "/tmp/wendrel-proto-wire-XXXXXX";
  int fd = mkstemp(inPath);
  // Errors come back as plain text in place of the bytes; the caller's comparison with the vector
  // then fails.
  if (fd < 0) return "mkstemp failed";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    unlink(inPath);
    return "write failed";
  }
  close(fd);
  // Passing the text through a file spares its quotes and braces from the shell that popen starts.
  // The import directory is there for the schema's dependency on timestamp.proto.
  std::string cmd = std::string(WENDREL_PROTOC) + " -I" WENDREL_PROTO_SCHEMA_DIR +
                    " -I" WENDREL_PROTO_IMPORT_DIR + " --encode=wendrel.v1." + message + " " +
                    WENDREL_PROTO_SCHEMA_DIR "/wendrel.proto < " + inPath;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p != nullptr) {
    // The output is binary and may hold zero bytes, as in 1800, so it is appended by length.
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // Partial output from a failed run is discarded.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out = "protoc failed";
  } else {
    out = "popen failed";
  }
  // Only after pclose has waited for the command, which reads this file.
  unlink(inPath);
  return out;
}

TEST(ProtoWire, ProtocEncodesTheVectorsFromTheSchemaFile) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.message + " " + v.text);
    EXPECT_EQ(toHex(protocEncode(v.message, v.text)), v.hex);
  }
}

// Reading through an absent sub-message creates nothing; only mutable_...()
// makes an empty sub-message that is written.
TEST(ProtoWire, EmptySubMessageIsWrittenOnlyWhenCreated) {
  wendrel::v1::PullDesiredStateResponse read;
  // Getters on an absent sub-message return a shared default instance, so the chain can be
  // followed without null checks.
  EXPECT_EQ(read.host().status().phase(), wendrel::v1::PHASE_UNSPECIFIED);
  EXPECT_EQ(toHex(read.SerializeAsString()), "");

  wendrel::v1::PullDesiredStateResponse hostOnly;
  hostOnly.mutable_host();
  EXPECT_EQ(toHex(hostOnly.SerializeAsString()), "1a00");

  wendrel::v1::PullDesiredStateResponse withStatus;
  // Field 3 of the response holds two bytes, which are field 3 of the host with length zero.
  withStatus.mutable_host()->mutable_status();
  EXPECT_EQ(toHex(withStatus.SerializeAsString()), "1a021a00");
}

}  // namespace
