/*
 * Tests TSimpleConfig's load, rebind and save rules through TProbeConfig, whose hook counters show
 * whether a Load actually bound a file again. The fixture builds each store over probe.xml in a
 * fresh temporary directory and gathers reported errors in `errors`, so tests can check both
 * return values and messages. A second group checks the free attribute, text and node helpers
 * against pugixml documents and a captured log.
 */
#include "common/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace {

// A store with one required element "item" under the root and a counter of
// the subclass hooks, so each test can see whether the file was bound again.
class TProbeConfig : public TSimpleConfig {
 public:
  TProbeConfig(const std::string& file, bool mustExist) : TSimpleConfig("probe", file, mustExist) {}

  // Each FindNodes call is one binding of a loaded document, which is how the tests tell a real
  // read from a skipped one.
  int findCalls = 0;
  int defaultCalls = 0;
  pugi::xml_node item;

  using TSimpleConfig::SetPrivateFile;

 protected:
  bool FindNodes() override {
    ++findCalls;
    bool ok = true;
    // BindNode gets the root, the flags true and false, the target node and the element name, and
    // can clear ok; the tests show a missing "item" reported as "Can't find 'item' node".
    BindNode(ok, Root(), true, false, item, "item");
    return ok;
  }
  void SetDefaults() override {
    ++defaultCalls;
    AddTextNode(Root(), "item", "default");
  }
};

class ConfigStoreTest : public ::testing::Test {
 protected:
  TTempDir dir;
  std::vector<std::string> errors;

  // withCallback false leaves no error callback; without one, a binding failure still makes Load
  // return false, as the last load test shows.
  std::unique_ptr<TProbeConfig> Make(bool mustExist, bool withCallback = true) {
    auto config = std::make_unique<TProbeConfig>(dir / "probe.xml", mustExist);
    if (withCallback)
      config->SetErrorCallback([this](const std::string& m) { errors.push_back(m); });
    return config;
  }
};

TEST_F(ConfigStoreTest, UnchangedFileIsNeitherReadNorBoundAgain) {
  WriteText(dir / "probe.xml", "<probe><item>one</item></probe>");
  auto config = Make(true);
  ASSERT_TRUE(config->Load());
  EXPECT_TRUE(config->IsLoaded());
  EXPECT_EQ(config->findCalls, 1);

  // The file is unchanged, so Load returns true without binding again, and IsLoaded turns false:
  // it reports only whether the latest Load read the file.
  EXPECT_TRUE(config->Load());
  EXPECT_EQ(config->findCalls, 1);
  EXPECT_FALSE(config->IsLoaded()) << "the second load did not read the file";
  EXPECT_TRUE(errors.empty());
}

TEST_F(ConfigStoreTest, ResetDateTimeAndNewFilenameForceARead) {
  WriteText(dir / "probe.xml", "<probe><item>one</item></probe>");
  auto config = Make(true);
  ASSERT_TRUE(config->Load());

  // Forgetting the recorded time makes the same unchanged file count as new.
  config->ResetDateTime();
  ASSERT_TRUE(config->Load());
  EXPECT_EQ(config->findCalls, 2);

  WriteText(dir / "other.xml", "<probe><item>two</item></probe>");
  config->SetFilename(dir / "other.xml");
  ASSERT_TRUE(config->Load());
  EXPECT_EQ(config->findCalls, 3);
  EXPECT_STREQ(config->item.text().get(), "two");
}

TEST_F(ConfigStoreTest, ChangedFileIsReadAgain) {
  WriteText(dir / "probe.xml", "<probe><item>one</item></probe>");
  auto config = Make(true);
  ASSERT_TRUE(config->Load());
  // Different size, so the change shows even within one file-time tick.
  WriteText(dir / "probe.xml", "<probe><item>changed</item></probe>");
  ASSERT_TRUE(config->Load());
  EXPECT_STREQ(config->item.text().get(), "changed");
}

// An absent optional file gets the defaults, is bound once and is written with an XML declaration;
// its recorded time then matches the file on disk, so the next Load skips it.
TEST_F(ConfigStoreTest, MissingOptionalFileIsCreatedFromDefaultsOnce) {
  auto config = Make(false);
  ASSERT_TRUE(config->Load());
  EXPECT_EQ(config->defaultCalls, 1);
  EXPECT_EQ(config->findCalls, 1);
  const std::string saved = ReadText(dir / "probe.xml");
  EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << saved;
  EXPECT_NE(saved.find("<item>default</item>"), std::string::npos);
  EXPECT_EQ(config->Modified(), ReadFileStamp(dir / "probe.xml"));

  ASSERT_TRUE(config->Load());
  EXPECT_EQ(config->findCalls, 1) << "the file written by the first load is not read again";
}

TEST_F(ConfigStoreTest, MissingRequiredFileIsReported) {
  auto config = Make(true);
  EXPECT_FALSE(config->Load());
  // A required file that is absent reports one error, binds nothing and is not created.
  EXPECT_EQ(errors, std::vector<std::string>{"Can't open '" + dir / "probe.xml" + "'"});
  EXPECT_EQ(config->findCalls, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "probe.xml"));
}

TEST_F(ConfigStoreTest, MalformedFileKeepsDocumentAndIsTriedAgain) {
  WriteText(dir / "probe.xml", "<probe><item>good</item></probe>");
  auto config = Make(true);
  ASSERT_TRUE(config->Load());
  // The stamp of the last good load, which a failed parse must leave in place.
  const TFileStamp good = config->Modified();

  WriteText(dir / "probe.xml", "<probe><item>broken</probe>");
  // The result is that of FindNodes on the document still held.
  EXPECT_TRUE(config->Load());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Can't load XML file: " + dir / "probe.xml" + ", error: ", 0), 0u)
      << errors[0];
  // Keeping the old stamp is what makes the broken file count as changed on the next Load.
  EXPECT_EQ(config->Modified(), good);
  EXPECT_FALSE(config->IsLoaded());
  EXPECT_STREQ(config->item.text().get(), "good");

  config->Load();
  EXPECT_EQ(errors.size(), 2u) << "a file that failed to load is read again next time";
}

TEST_F(ConfigStoreTest, MalformedFirstLoadBindsNothing) {
  WriteText(dir / "probe.xml", "not xml at all");
  auto config = Make(true);
  EXPECT_FALSE(config->Load());
  // Two errors arrive: first the parse failure, then the missing 'item' on the empty document.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], "Can't find 'item' node, file: '" + dir / "probe.xml" + "'");
}

TEST_F(ConfigStoreTest, MissingRequiredNodeWithoutCallbackFailsTheLoad) {
  WriteText(dir / "probe.xml", "<probe><other/></probe>");
  auto config = Make(true, false);
  EXPECT_FALSE(config->Load());  // EConfig raised by BindNode is caught by Load
}

TEST_F(ConfigStoreTest, SaveIsAtomicAndPrivateFilesAreOwnerOnly) {
  WriteText(dir / "probe.xml", "<probe><item>one</item></probe>");
  auto config = Make(true);
  ASSERT_TRUE(config->Load());
  config->SetPrivateFile(true);
  config->item.text().set("two");
  config->Save();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "probe.xml").c_str(), &st), 0);
  // Private files are written with mode 0600, owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    leftovers += entry.path().filename() != "probe.xml";
  }
  EXPECT_EQ(leftovers, 0) << "no temporary file is left beside the saved one";
  EXPECT_TRUE(config->Load());
  EXPECT_EQ(config->findCalls, 1) << "a save records the new file time";
}

TEST_F(ConfigStoreTest, FailedSaveThrowsAndKeepsTheRecordedTime) {
  WriteText(dir / "probe.xml", "<probe><item>one</item></probe>");
  auto config = Make(true);
  ASSERT_TRUE(config->Load());
  const TFileStamp before = config->Modified();
  // A folder in the file's place: the final rename fails.
  std::filesystem::remove(dir / "probe.xml");
  std::filesystem::create_directory(dir / "probe.xml");
  // A folder now stands where the file was, so the save fails and throws, and the recorded stamp
  // stays as it was.
  EXPECT_THROW(config->Save(), std::runtime_error);
  EXPECT_EQ(config->Modified(), before);
}

struct TAttrCase {
  const char* xml;
  int32_t intDefault;
  int32_t expectInt;
  bool expectBool;
  bool expectWarning;
};

TEST(ConfigHelpersTest, AttributeReadersApplyDefaultsOnlyToNonNumbers) {
  // Number text that parses is used even when it is 0; text that is not a number, empty text or a
  // value out of int32 range gives the default; a missing attribute gives 0/false and is the only
  // case that logs a warning.
  const TAttrCase cases[] = {
      {R"(<n a="12"/>)", 7, 12, true, false},
      {R"(<n a="0"/>)", 7, 0, false, false},
      {R"(<n a="-3"/>)", 7, -3, true, false},
      {R"(<n a="abc"/>)", 7, 7, true, false},          // not a number: the default (7 -> true)
      {R"(<n a=""/>)", 0, 0, false, false},            // empty: the default (0 -> false)
      {R"(<n a="99999999999"/>)", 5, 5, true, false},  // out of range: the default
      {R"(<n/>)", 7, 0, false, true},                  // missing: 0 / false and a warning
  };
  for (const auto& c : cases) {
    TCapturedLog log;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(c.xml));
    const pugi::xml_node node = doc.child("n");
    EXPECT_EQ(ReadAttrInt(node, "a", c.intDefault), c.expectInt) << c.xml;
    // The bool default follows the int default, so 7 gives true and 0 gives false.
    EXPECT_EQ(ReadAttrBool(node, "a", c.intDefault != 0), c.expectBool) << c.xml;
    EXPECT_EQ(log.Has(TLogKind::Warning, "The attribute 'a' not found"), c.expectWarning) << c.xml;
  }
}

TEST(ConfigHelpersTest, TextReadersTreatEmptyElementsAsMissing) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<r a="x"><full>text</full><empty/></r>)"));
  const pugi::xml_node root = doc.child("r");
  TCapturedLog log;
  EXPECT_EQ(ReadNodeText(root, "full"), "text");
  EXPECT_EQ(ReadAttrStr(root, "a"), "x");
  EXPECT_TRUE(log.Lines().empty());

  // An element present but empty reads as "" and logs the same warning as an absent one.
  EXPECT_EQ(ReadNodeText(root, "empty"), "");
  EXPECT_TRUE(log.Has(TLogKind::Warning, "The node 'empty' not found"));
  EXPECT_EQ(ReadNodeText(root, "absent"), "");
  EXPECT_TRUE(log.Has(TLogKind::Warning, "The node 'absent' not found"));
  EXPECT_EQ(ReadAttrStr(root, "b"), "");
  EXPECT_TRUE(log.Has(TLogKind::Warning, "The attribute 'b' not found"));
  // A null node (an optional element that is absent) reads as missing too.
  EXPECT_EQ(ReadAttrInt(pugi::xml_node(), "a", 5), 0);
}

TEST(ConfigHelpersTest, AddTextNodeAppendsAChildWithText) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("r");
  AddTextNode(root, "first", "1");
  const pugi::xml_node second = AddTextNode(root, "second", "a & b");
  EXPECT_STREQ(root.last_child().name(), "second");
  EXPECT_STREQ(second.text().get(), "a & b");
}

}  // namespace
