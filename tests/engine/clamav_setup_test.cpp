/*
 * Checks the clamd configuration text and the install and uninstall steps. Install writes
 * clamd.conf and creates the database and log folders under the given folder; uninstall undoes it.
 */
#include "service/engine/clamav_setup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/service_control.h"
#include "tests/support/test_support.h"

namespace {

// clamd listens on the loopback address only: nobody else may scan with it
// or send it SHUTDOWN.
TEST(ClamAVSetupTest, DaemonConfigurationListensOnLoopbackOnly) {
  // The folder is joined without adding a separator, so it must end in a slash, as
  // "/var/lib/corvane/" does here.
  EXPECT_EQ(ClamdConfigText("/var/lib/corvane/"),
            "TCPSocket 3310\n"
            "TCPAddr 127.0.0.1\n"
            "MaxThreads 20\n"
            "LogFile /var/lib/corvane/clamav/log/clamd.log\n"
            "DatabaseDirectory /var/lib/corvane/clamav/db\n");
}

TEST(ClamAVSetupTest, InstallWritesTheConfigurationAndFolders) {
  // Install also writes service units, so the test runs only where systemd cannot pick them up.
  if (TServiceControl::SystemdRunning()) {
    GTEST_SKIP() << "systemd runs here: installing would change the machine's ClamAV units";
  }
  TTempDir dir;
  // The second field is a units folder inside the temporary folder, which keeps the machine's own
  // units untouched.
  ASSERT_TRUE(InstallClamAV({dir.Path(), dir / "units/"}));
  EXPECT_EQ(ReadText(dir / "clamav/clamd.conf"), ClamdConfigText(dir.Path()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "clamav/db"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "clamav/log"));
  EXPECT_TRUE(UninstallClamAV({dir.Path(), dir / "units/"}));
}

}  // namespace
