// Helpers shared by the message model tests: feeding text to a parser in
// chunks, and pointing the model's temporary folder at a test folder.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "service/msg/mime_part.h"
#include "service/msg/msg_folders.h"
#include "service/msg/msg_stream.h"
#include "tests/support/test_support.h"

// Parses aText into aPart in chunks of aChunk bytes (0: one chunk), then
// finishes the input.
inline void ParseInto(TPart& aPart, std::string_view aText, size_t aChunk = 0) {
  TMsgStream stream(aPart, true);
  if (aChunk == 0) aChunk = std::max<size_t>(aText.size(), 1);
  for (size_t pos = 0; pos < aText.size(); pos += aChunk) stream.Write(aText.substr(pos, aChunk));
  stream.Finish();
}

// What the model writes for aText, parsed in chunks of aChunk bytes. The
// received bytes and the tree must give the same output.
inline std::string RoundTrip(std::string_view aText, size_t aChunk = 0) {
  TMsg msg;
  ParseInto(msg, aText, aChunk);
  const std::string out = msg.AsText();
  EXPECT_EQ(msg.TreeText(), out) << "the tree differs from the received bytes";
  return out;
}

// A private temporary folder that the model uses as TmpPath (and may save
// to) while the object lives.
class TMsgTempDir : public TTempDir {
 public:
  TMsgTempDir() : fPrevious(*MsgFolders()) { SetMsgFolders({Path(), {Path()}}); }
  ~TMsgTempDir() { SetMsgFolders(fPrevious); }

  // Files in the folder, for checking that nothing was left behind.
  size_t FileCount() const {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::recursive_directory_iterator(Path())) {
      ++count;
    }
    return count;
  }

 private:
  TMsgFolders fPrevious;
};
