// Time of one rebuild of the event scripts: the factory filter list with
// every filter active plus 100 custom filters (goal: under 50 ms), with the
// shipped script library. Prints figures; never a timed test.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "service/config/cv_config.h"
#include "service/filters/repository.h"
#include "service/filters/script_rebuild.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

std::string CustomFilter(int i) {
  const std::string n = std::to_string(i);
  return "<filter cid=\"custom\" fid=\"c" + n + "\" name=\"Custom " + n +
         "\" active=\"1\" event=\"on_command\" sndr=\"all\" rcpt=\"all\" listeners=\"all\">"
         "<conditions any=\"0\"><condition id=\"var_test\" uid=\"c2612140000" +
         n +
         "\"><params any=\"0\" anycase=\"1\"><row var=\"command_name\" subc=\"equal to\" "
         "value=\"MAIL FROM\"/><row var=\"command_params\" subc=\"contains\" value=\"x" +
         n +
         "@\"/></params></condition><condition id=\"has_tag\"><params value=\"SPAM\"/>"
         "</condition></conditions><actions><action id=\"set_reply\"><params value=\"550 "
         "refused " +
         n + "\"/></action><action id=\"log\"><params value=\"it's " + n +
         "\"/></action></actions></filter>";
}

void BM_RebuildScripts(benchmark::State& state) {
  TTempDir dir;
  TCVConfig config({dir.Path() + "bin/", dir.Path() + "home/"});
  fs::copy(std::string(CORVANE_BUILD_BIN_DIR) + "/api", config.ApiPath,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::string list = ReadText(std::string(CORVANE_BUILD_BIN_DIR) + "/defaults/filters.xml");
  for (size_t at; (at = list.find("active=\"0\"")) != std::string::npos;) {
    list.replace(at, 10, "active=\"1\"");
  }
  std::string custom;
  for (int i = 0; i < 100; ++i) custom += CustomFilter(i);
  list.insert(list.rfind("</filters>"), custom);
  WriteText(config.Filters->Filename(), list);
  config.Filters->Load();
  TRepository repository(config.ApiPath + "repository.xml",
                         config.DataPath + "custom_respository.xml");
  TScriptRebuilder rebuilder(config, repository);
  // With the argument 1 every rebuild follows a change of one filter's reply,
  // so the on_command script is written (and backed up) each time; with 0
  // nothing changed and nothing is written; with 2 every file is new (the
  // 100 list files of the custom filters included).
  pugi::xml_node reply;
  for (pugi::xml_node entry : config.Filters->NFilters.children("filter")) {
    if (std::string_view(entry.attribute("cid").value()) == "custom") {
      reply = entry.child("actions").child("action").child("params");
      break;
    }
  }
  int round = 0;
  for (auto _ : state) {
    if (state.range(0) == 1) reply.attribute("value").set_value(++round % 2 ? "550 a" : "550 b");
    if (state.range(0) == 2) {
      // A first rebuild: every script and list file is new.
      state.PauseTiming();
      for (const auto& file : fs::directory_iterator(config.DataPath)) {
        const std::string ext = file.path().extension().string();
        if (ext == ".php" || ext == ".txt" || ext == ".backup") fs::remove(file.path());
      }
      state.ResumeTiming();
    }
    if (!rebuilder.RebuildScripts(true)) state.SkipWithError("the rebuild failed");
  }
  state.counters["script_bytes"] =
      static_cast<double>(fs::file_size(config.DataPath + "on_command.php"));
}
BENCHMARK(BM_RebuildScripts)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
