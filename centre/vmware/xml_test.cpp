/*
 * Checks the XML helpers on small literal documents, then the SOAP functions that return such
 * nodes. The first tests parse a string, start at root() and compare what Type, ChildText, ForEach
 * and their like return. The later ones hand an HTTP status and a body to soap::ReadAnswer and
 * look at either the error fields or the response node; the last covers the session cookie.
 */
#include "centre/vmware/xml.h"

#include <gtest/gtest.h>

#include "centre/vmware/soap.h"

namespace wendrel::vmware {
namespace {

// Type has to go by the namespace URI: the familiar xsi prefix bound to urn:other yields nothing,
// while an unusual prefix bound to the right URI works.
TEST(VSphereXmlType, ResolvedByNamespaceNotPrefix) {
  struct Case {
    const char* label;
    std::string doc;
    std::string want;
  };
  const std::string ns = "http://www.w3.org/2001/XMLSchema-instance";
  const Case cases[] = {
      {"xsi prefix", "<v xmlns:xsi=\"" + ns + "\" xsi:type=\"VirtualDisk\"/>", "VirtualDisk"},
      {"long prefix", "<v xmlns:XMLSchema-instance=\"" + ns + "\" XMLSchema-instance:type=\"VirtualDisk\"/>",
       "VirtualDisk"},
      {"value prefix dropped", "<v xmlns:xsi=\"" + ns + "\" xsi:type=\"xsd:int\"/>", "int"},
      {"another namespace is not the type", "<v xmlns:xsi=\"urn:other\" xsi:type=\"VirtualDisk\"/>", ""},
      {"a plain type attribute is not the type", "<v type=\"HostSystem\"/>", ""},
  };
  for (const auto& c : cases) {
    auto doc = xml::Doc::Parse(c.doc);
    ASSERT_TRUE(doc) << c.label;
    EXPECT_EQ(xml::Type(doc->root()), c.want) << c.label;
  }
}

TEST(VSphereXmlText, ChildrenAndEntities) {
  auto doc = xml::Doc::Parse(
      "<r xmlns=\"urn:vim25\"><a>1</a><b>x &amp; <![CDATA[<y>]]></b><a>2</a><n>-42</n><t>true</t><f>false</f></r>");
  ASSERT_TRUE(doc);
  xmlNode* r = doc->root();
  // The parser resolves the entity and CDATA is taken literally, so "x & " and "<y>" join into one
  // string.
  EXPECT_EQ(xml::ChildText(r, "b"), "x & <y>");
  EXPECT_EQ(xml::ChildInt(r, "n"), -42);
  EXPECT_EQ(xml::ChildInt(r, "missing"), 0);
  EXPECT_TRUE(xml::ChildBool(r, "t"));
  EXPECT_FALSE(xml::ChildBool(r, "f"));
  std::string seen;
  xml::ForEach(r, "a", [&](const xmlNode* n) { seen += xml::Text(n); });
  // The two a elements are not adjacent: ForEach skips the b between them and keeps document
  // order, so the texts join to "12".
  EXPECT_EQ(seen, "12");
}

TEST(VSphereXmlText, MalformedAndEscaped) {
  EXPECT_FALSE(xml::Doc::Parse("<a><b></a>"));
  EXPECT_FALSE(xml::Doc::Parse(""));
  EXPECT_EQ(xml::Escape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
  // What we escape reads back as it was.
  auto doc = xml::Doc::Parse(soap::Elem("password", "p<&>\"'w"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(xml::Text(doc->root()), "p<&>\"'w");
}

const char* kFault =
    "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><soapenv:Fault>"
    "<faultcode>ServerFaultCode</faultcode><faultstring>Login failure</faultstring><detail>"
    "<InvalidLoginFault xmlns=\"urn:vim25\" XMLSchema-instance:type=\"InvalidLogin\"></InvalidLoginFault>"
    "</detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>";

TEST(VSphereXmlAnswer, Faults) {
  auto f = soap::ReadAnswer(500, kFault);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().condition, Condition::InvalidLogin);
  EXPECT_EQ(f.error().text, "Login failure");
  EXPECT_EQ(f.error().faultType, "InvalidLogin");

  // Without a type attribute the element names the fault.
  auto g = soap::ReadAnswer(
      500,
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultstring>"
      "The object has already been deleted</faultstring><detail><ManagedObjectNotFoundFault xmlns=\"urn:vim25\">"
      "<obj type=\"VirtualMachine\">vm-9</obj></ManagedObjectNotFoundFault></detail></s:Fault></s:Body>"
      "</s:Envelope>");
  ASSERT_FALSE(g);
  // The fault type is the element name ManagedObjectNotFoundFault less its Fault ending; the type
  // attribute on the nested obj plays no part. This type maps to no condition.
  EXPECT_EQ(g.error().condition, Condition::None);
  EXPECT_EQ(g.error().faultType, "ManagedObjectNotFound");
  EXPECT_EQ(g.error().text, "The object has already been deleted");
}

TEST(VSphereXmlAnswer, NotSOAP) {
  // Well-formed XML that is no envelope and a body that is not XML at all give different texts,
  // but both carry the HTTP status.
  auto html = soap::ReadAnswer(503, "<html><body>Service Unavailable</body></html>");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text, "unexpected answer (HTTP status 503): not a SOAP envelope");
  auto text = soap::ReadAnswer(404, "not found");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text, "unexpected HTTP status 404");
  auto ok = soap::ReadAnswer(
      200,
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><LogoutResponse "
      "xmlns=\"urn:vim25\"/></s:Body></s:Envelope>");
  ASSERT_TRUE(ok);
  EXPECT_EQ(xml::LocalName(ok->response), "LogoutResponse");
  // LogoutResponse has no children, so the answer succeeds and null stands for the absent return
  // value.
  EXPECT_EQ(soap::ReturnVal(*ok), nullptr);
}

TEST(VSphereXmlAnswer, SessionCookie) {
  // Only the name=value pair before the first semicolon is kept, quotes included; the leading
  // blank and the line end are dropped. A cookie of another name gives no value.
  EXPECT_EQ(soap::SessionCookie(" vmware_soap_session=\"52a1\"; Path=/; HttpOnly; Secure;\r\n"),
            "vmware_soap_session=\"52a1\"");
  EXPECT_EQ(soap::SessionCookie("vmware_soap_session=abc\r\n"), "vmware_soap_session=abc");
  EXPECT_FALSE(soap::SessionCookie(" vmware_api_session=1; Path=/"));
}

}  // namespace
}  // namespace wendrel::vmware
