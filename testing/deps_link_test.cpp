// Each C library the later subsystems use links and does its most basic job:
// one object made, used once and freed. A missing or mismatched -dev package
// fails here, in one place, instead of in whichever subsystem comes first.
#include <archive.h>
#include <archive_entry.h>
#include <argon2.h>
#include <curl/curl.h>
#include <gssapi/gssapi.h>
#include <ldap.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <re2/re2.h>
#include <xlsxwriter.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace wendrel::testing {
namespace {

// No transfer is started, so the URL is stored as an option and nothing is contacted.
TEST(DepsLink, CurlEasyHandle) {
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  // curl_easy_setopt is variadic and reads this option as a long, hence the L suffix; a plain int
  // could be read wrongly.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
  curl_easy_cleanup(h);
}

TEST(DepsLink, XmlParsesWithNamespaces) {
  const std::string text = R"(<e:Envelope xmlns:e="urn:env"><e:Body>x &amp; y</e:Body></e:Envelope>)";
  // The text comes from memory, so "in.xml" just names the document in messages; the null encoding
  // leaves detection to libxml2, and NONET forbids network access.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "in.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(doc, nullptr);
  xmlNodePtr root = xmlDocGetRootElement(doc);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "Envelope");
  ASSERT_NE(root->ns, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href), "urn:env");
  // With no whitespace between the tags, the first child is e:Body itself. The content is a fresh
  // copy with the entity resolved, and it has to go back through xmlFree.
  xmlChar* body = xmlNodeGetContent(root->children);
  EXPECT_STREQ(reinterpret_cast<const char*>(body), "x & y");
  xmlFree(body);
  xmlFreeDoc(doc);

  const std::string broken = "<a><b></a>";
  xmlDocPtr bad = xmlReadMemory(broken.data(), static_cast<int>(broken.size()), "bad.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // Without the recover option a document that is not well-formed gives no tree; xmlFreeDoc
  // accepts null.
  EXPECT_EQ(bad, nullptr);
  xmlFreeDoc(bad);
}

// A tar written to memory reads back with the same name and content.
TEST(DepsLink, ArchiveWritesTarToMemory) {
  // Room to spare: 10 bytes of content need one 512-byte header, one padded 512-byte block and the
  // end-of-archive blocks.
  std::vector<char> buf(64 * 1024);
  size_t used = 0;
  archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  const std::string content = "hello, tar";
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "dir/file.txt");
  // tar stores the size in the header ahead of the data, so it must be set before
  // archive_write_header.
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
  EXPECT_EQ(archive_write_data(a, content.data(), content.size()),
            static_cast<la_ssize_t>(content.size()));
  archive_entry_free(e);
  // Closing writes the end-of-archive marker, so used is final just after this.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  ASSERT_GT(used, 0u);

  archive* r = archive_read_new();
  archive_read_support_format_tar(r);
  ASSERT_EQ(archive_read_open_memory(r, buf.data(), used), ARCHIVE_OK);
  archive_entry* got = nullptr;
  ASSERT_EQ(archive_read_next_header(r, &got), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(got), "dir/file.txt");
  // Eight spare bytes, 18 in all, let an over-long read show up as a mismatch instead of being cut
  // to the expected length.
  std::string back(content.size() + 8, '\0');
  la_ssize_t n = archive_read_data(r, back.data(), back.size());
  ASSERT_GE(n, 0);
  back.resize(static_cast<size_t>(n));
  EXPECT_EQ(back, content);
  // One entry went in, so the next header is the end. got belongs to the reader and goes with
  // archive_read_free.
  EXPECT_EQ(archive_read_next_header(r, &got), ARCHIVE_EOF);
  archive_read_free(r);
}

TEST(DepsLink, XlsxWorkbookInTempFolder) {
  TempDir dir("deps-xlsx");
  ASSERT_FALSE(dir.path().empty());
  std::string path = (dir.path() / "book.xlsx").string();
  lxw_workbook* wb = workbook_new(path.c_str());
  ASSERT_NE(wb, nullptr);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Hosts");
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(worksheet_write_string(ws, 0, 0, "name", nullptr), LXW_NO_ERROR);
  EXPECT_EQ(worksheet_write_number(ws, 1, 0, 42, nullptr), LXW_NO_ERROR);
  // The file is written here, not by the calls above; closing also frees the workbook and its
  // worksheet, so neither pointer may be used afterwards.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));  // a zip, as xlsx is
}

// The Argon2id vector of RFC 9106 (section 5.3), with secret and
// associated data, so every input of the hash is exercised.
TEST(DepsLink, Argon2idKnownVector) {
  std::array<uint8_t, 32> pwd;
  pwd.fill(0x01);
  std::array<uint8_t, 16> salt;
  salt.fill(0x02);
  std::array<uint8_t, 8> secret;
  secret.fill(0x03);
  std::array<uint8_t, 12> ad;
  ad.fill(0x04);
  std::array<uint8_t, 32> out{};
  // Zeroing the context leaves the allocator callbacks null, which makes the library use its own
  // memory allocation.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = out.size();
  ctx.pwd = pwd.data();
  ctx.pwdlen = pwd.size();
  ctx.salt = salt.data();
  ctx.saltlen = salt.size();
  ctx.secret = secret.data();
  ctx.secretlen = secret.size();
  ctx.ad = ad.data();
  ctx.adlen = ad.size();
  ctx.t_cost = 3;
  // In KiB. Argon2 needs at least 8 per lane, so 32 is the minimum for 4 lanes.
  ctx.m_cost = 32;
  ctx.lanes = 4;
  // Lanes are part of the hash input; the thread count affects just how the work is run.
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The context call is used because the simpler argon2id_hash_raw has no parameters for a secret
  // or associated data.
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  const std::array<uint8_t, 32> want = {
      0x0d, 0x64, 0x0d, 0xf5, 0x8d, 0x78, 0x76, 0x6c, 0x08, 0xc0, 0x37, 0xa3, 0x4a, 0x8b, 0x53, 0xc9,
      0xd0, 0x1e, 0xf0, 0x45, 0x2d, 0x75, 0xb6, 0x5e, 0xb5, 0x25, 0x20, 0xe9, 0x6b, 0x01, 0xe6, 0x59};
  EXPECT_EQ(out, want);
}

// The handle is made without connecting: nothing listens on port 1.
TEST(DepsLink, LdapHandleWithoutConnecting) {
  LDAP* ld = nullptr;
  ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:1"), LDAP_SUCCESS);
  ASSERT_NE(ld, nullptr);
  int version = LDAP_VERSION3;
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_OPT_SUCCESS);
  // Unbinding is also what frees the handle, even when no connection was opened.
  ldap_unbind_ext_s(ld, nullptr, nullptr);
}

TEST(DepsLink, GssImportsAHostBasedName) {
  std::string text = "HTTP@host.example.test";
  gss_buffer_desc in{text.size(), text.data()};
  OM_uint32 minor = 0;
  gss_name_t name = GSS_C_NO_NAME;
  ASSERT_EQ(gss_import_name(&minor, &in, GSS_C_NT_HOSTBASED_SERVICE, &name), GSS_S_COMPLETE);
  gss_buffer_desc shown{};
  gss_OID type = GSS_C_NO_OID;
  ASSERT_EQ(gss_display_name(&minor, name, &shown, &type), GSS_S_COMPLETE);
  EXPECT_EQ(std::string(static_cast<const char*>(shown.value), shown.length), text);
  // Both the display buffer and the name were allocated by the library and need its own release
  // calls.
  gss_release_buffer(&minor, &shown);
  gss_release_name(&minor, &name);
}

TEST(DepsLink, Re2MatchesAndCaptures) {
  RE2 re("([a-z]+)-(\\d+)");
  ASSERT_TRUE(re.ok()) << re.error();
  std::string word;
  int n = 0;
  // The whole text must match, and the second group is parsed as a number: node-42 gives "node"
  // and 42.
  EXPECT_TRUE(RE2::FullMatch("node-42", re, &word, &n));
  EXPECT_EQ(word, "node");
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(RE2::FullMatch("node-x", re));
}

}  // namespace
}  // namespace wendrel::testing
