/*
 * Checks TRouting, which reads routing.xml from a folder and maps a domain to a server. Loading is
 * done first; FindServer and FindServerEx then answer from what was loaded. SetAsString replaces
 * the loaded routes and the file together, and text that does not parse leaves both as they were.
 */
#include "service/delivery/routing.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

TEST(RoutingTest, LooksUpWholeDomainsWithoutRegardToCase) {
  TTempDir dir;
  const std::string folder = dir.Path();
  // Two routes name example.org in different case, and the third uses an element other than path
  // and has no port.
  WriteText(folder + "routing.xml",
            "<routing scheme=\"1\">"
            "<path domain=\"Example.org\" host=\"192.0.2.1\" port=\"2525\"/>"
            "<path domain=\"example.ORG\" host=\"192.0.2.2\" port=\"25\"/>"
            "<other domain=\"noport.test\" host=\"mx.noport.test\"/>"
            "</routing>");
  TRouting routing(folder);
  ASSERT_TRUE(routing.Load());
  struct TCase {
    std::string domain, server, host, port;
  };
  for (const TCase& c : std::vector<TCase>{
           {"example.org", "192.0.2.1:2525", "192.0.2.1", "2525"},  // the first route wins
           {"EXAMPLE.ORG", "192.0.2.1:2525", "192.0.2.1", "2525"},
           {"sub.example.org", "", "", ""},                           // no parent-domain matching
           {"noport.test", "mx.noport.test:", "mx.noport.test", ""},  // any element name
           {"[Default]", "", "", ""},
       }) {
    // FindServer joins host and port with a colon even when the port is empty, giving
    // "mx.noport.test:". An unmatched domain gives an empty string.
    EXPECT_EQ(routing.FindServer(c.domain), c.server) << c.domain;
    // Both start as "x", so the checks show that FindServerEx clears them when no route matches.
    std::string host = "x", port = "x";
    routing.FindServerEx(c.domain, host, port);
    EXPECT_EQ(host, c.host) << c.domain;
    EXPECT_EQ(port, c.port) << c.domain;
  }
}

TEST(RoutingTest, AMissingFileIsCreatedAndAWriteTakesEffectAtOnce) {
  TTempDir dir;
  const std::string folder = dir.Path();
  TRouting routing(folder);
  ASSERT_TRUE(routing.Load());
  // Loading from an empty folder writes a skeleton routing file with scheme 1.
  EXPECT_NE(ReadText(folder + "routing.xml").find("<routing scheme=\"1\""), std::string::npos);
  EXPECT_EQ(routing.FindServer("[Default]"), "");
  routing.SetAsString(
      "<routing scheme=\"1\"><path domain=\"[Default]\" host=\"10.1.1.1\" port=\"25\"/></routing>");
  EXPECT_EQ(routing.FindServer("[Default]"), "10.1.1.1:25");
  // The text on disk equals AsString, so SetAsString saves as well as applies.
  EXPECT_EQ(ReadText(folder + "routing.xml"), routing.AsString());
  // Text that does not parse changes nothing.
  EXPECT_THROW(routing.SetAsString("<routing"), EConfig);
  EXPECT_EQ(routing.FindServer("[Default]"), "10.1.1.1:25");
}

}  // namespace
