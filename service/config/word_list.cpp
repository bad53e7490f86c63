/*
 * Reads a word file into a case-insensitive set, and skips the read when the file's stamp is known
 * and unchanged since the last load from the same path.
 */
#include "service/config/word_list.h"

#include <fstream>
#include <stdexcept>

void TWordList::LoadFromFile(const std::string& fileName) {
  const TFileStamp stamp = ReadFileStamp(fileName);
  if (stamp.Known() && stamp == fStamp && fileName == fLoadedFrom) return;
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw std::runtime_error("Can't open '" + fileName + "'");
  std::set<std::string, TCaseLess> words;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view word = Trim(line);
    if (!word.empty()) words.emplace(word);
  }
  if (in.bad()) throw std::runtime_error("Can't read '" + fileName + "'");
  // The words are replaced only after a full read, so a load that throws keeps the previous words.
  fWords = std::move(words);
  fLoadedFrom = fileName;
  fStamp = stamp;
}
