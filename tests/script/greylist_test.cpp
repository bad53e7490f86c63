// Greylisting end to end: the repository filter in real sessions, its state
// in the e-mail list on the gateway's own PostgreSQL server.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/proxy/gateway_fixture.h"
#include "tests/storage/pg_cluster.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("greylist"));

class GreylistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway.install.UseManagedDatabase();
    // A cluster made before: initdb is slow and tested elsewhere.
    TProcessInfo copy;
    ASSERT_TRUE(SpawnProcess(
        {"/bin/cp", "-a", TTestCluster::Template(), gateway.install.home + "pgsql"}, {}, copy));
    ASSERT_EQ(WaitChild(copy.pid, 60000), 0);
    fs::copy(std::string(CORVANE_BUILD_BIN_DIR) + "/api", gateway.install.bin + "api",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(gateway.install.home + "data/");
    Filters(48);
    WriteText(gateway.install.home + "rebuild.txt", "");
    port = FreePort();
    gateway.Start(Listener(port, "mode=\"direct\"", Server(upstream.port)));
    ASSERT_TRUE(WaitUntil([&] { return gateway.engine->ListStore->Cache()->Loaded(); }, 30s));
  }

  // Greylists every client; a retry waits 5 minutes; whitelists a client
  // after two passes.
  void Filters(int windowHours) {
    WriteText(gateway.install.home + "data/filters.xml",
              "<filters><filter cid=\"smtp\" fid=\"greylist\" name=\"\" active=\"1\" sndr=\"all\" "
              "rcpt=\"all\" listeners=\"all\"><params>"
              "<param id=\"mode\" type=\"select\" value=\"all\"/>"
              "<param id=\"mask\" type=\"select\" value=\"32\"/>"
              "<param id=\"awl_count\" type=\"integer\" value=\"2\"/>"
              "<param id=\"window_h\" type=\"integer\" value=\"" +
                  std::to_string(windowHours) + "\"/></params></filter></filters>");
  }
  // The same list with another window: entries made under 48 hours then look
  // older (49) than the retry delay.
  void Rebuild(int windowHours) {
    Filters(windowHours);
    TCVEngine& engine = *gateway.engine;
    {
      TWriteGuard guard(engine.Config->Lock());
      ASSERT_TRUE(engine.Config->Filters->Load());
    }
    ASSERT_TRUE(engine.ScriptRebuilder->RebuildScripts(true));
  }

  std::string Rcpt(const std::string& rcpt) {
    TSmtpClient client;
    if (!client.Connect(port, "192.0.2.50")) return "no connection";
    client.Reply();
    client.Cmd("HELO mail.example.org");
    client.Cmd("MAIL FROM:<someone@example.org>");
    const std::string reply = client.Cmd("RCPT TO:<" + rcpt + ">");
    client.Cmd("QUIT");
    return reply;
  }

  TScriptedUpstream upstream;
  TGateway gateway;
  uint16_t port = 0;
};

TEST_F(GreylistTest, RefusedThenAcceptedAfterTheDelayAndWhitelistedAfterPasses) {
  const std::string greylisted = "451 4.7.1 Greylisted, please try again later";
  EXPECT_EQ(Rcpt("one@example.com"), greylisted) << "first attempt";
  EXPECT_EQ(Rcpt("one@example.com"), greylisted) << "before the delay";
  EXPECT_EQ(Rcpt("two@example.com"), greylisted) << "another triplet";
  EXPECT_EQ(Rcpt("postmaster"), "250 ok") << "role recipients pass";

  Rebuild(49);
  EXPECT_EQ(Rcpt("one@example.com"), "250 ok") << "after the delay";
  EXPECT_EQ(Rcpt("one@example.com"), "250 ok") << "passed triplets stay";
  EXPECT_EQ(Rcpt("two@example.com"), "250 ok");
  // Two passes whitelisted the client: a new triplet goes through at once.
  EXPECT_EQ(Rcpt("three@example.com"), "250 ok");

  EXPECT_EQ(ReadText(gateway.install.LogFile("PHP")).find("Filter error"), std::string::npos);
}

}  // namespace
