// Fuzz target: a filter element as an imported filter file or the editor's
// caller supplies it, rendered the way the panel shows it. The input is split
// at the first NUL byte: the filter (a list entry with conditions, actions and
// "params") and the repository definitions of its parameters. Any input must
// render or raise std::invalid_argument (a bad "spf_result"), and no text of
// the input may open a tag of its own.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

#include "service/filters/repository.h"

namespace {

constexpr const char* kCatalogue = R"(<custom><conditions>
  <condition id="var_test" name="session variable {...}" replace="..."/>
  <condition id="countries" name="client country {...}" replace="..."/>
  <condition id="charset" name="message charset {...}" replace="..."/>
  <condition id="sndr_in_list" name="the sender is {in} the {list}" replace="in"/>
  <condition id="sndr_in_file" name="the sender is {in} the file {file}" replace="in"/>
  <condition id="message_size" name="size {...}" replace="..."/>
  <condition id="vgl_prob" name="probability {...}" replace="..."/>
  <condition id="spf_result" name="SPF result is {...}" replace="..."/>
  <condition id="dnsbl" name="listed in {...}" replace="..."/>
  <condition id="attach_match" name="named like {...}" replace="..."/>
  <condition id="has_attach" name="the message {has} attachments" replace="has"/>
  </conditions><sub_conditions/><var_sub_conditions/><actions>
  <action id="set_reply" name="answer with {...}" replace="..."/>
  <action id="sndr_to_list" name="put the sender on the {good} list for {period}" replace="good"/>
  <action id="add_field" name="add the header {...}" replace="..."/>
  <action id="add_text" name="add the text {...}" replace="..."/>
  <action id="set_var" name="set the session {...}" replace="..."/>
  </actions><events/></custom>)";

// Every "<" of the output opens or closes one of the fragments' own tags.
void CheckNoForeignTag(const std::string& html, const std::string&) {
  static const char* const kTags[] = {"table",  "tr",     "td",  "div",  "a",
                                      "select", "option", "pre", "span", "b"};
  for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    size_t i = at + 1;
    if (i < html.size() && html[i] == '/') ++i;
    size_t end = i;
    while (end < html.size() && std::isalpha(static_cast<unsigned char>(html[end]))) ++end;
    const std::string tag = html.substr(i, end - i);
    bool known = false;
    for (const char* t : kTags) known = known || tag == t;
    if (!known || end >= html.size() || (html[end] != '>' && html[end] != ' ')) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pugi::xml_document catalogue;
  static TCustomFilters filters("/nonexistent/custom.xml");
  static const bool ready = [] {
    catalogue.load_string(kCatalogue);
    filters.NConditions = catalogue.document_element().child("conditions");
    filters.NActions = catalogue.document_element().child("actions");
    return true;
  }();
  (void)ready;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string filterText = input.substr(0, nul);
  const std::string repoText = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  pugi::xml_document filter, repo;
  if (!filter.load_string(filterText.c_str())) return 0;
  repo.load_string(repoText.c_str());
  try {
    CheckNoForeignTag(filters.RenderFilter(filter.document_element(), false), input);
  } catch (const std::invalid_argument&) {
  }
  static TBaseRepository repository("/nonexistent/repository.xml", false);
  CheckNoForeignTag(
      repository.RenderParams(filter.document_element().child("params"), repo.document_element()),
      input);
  for (pugi::xml_node p : repo.document_element().children("param")) {
    const pugi::xml_node own = filter.document_element().child("params").find_child_by_attribute(
        "param", "id", p.attribute("id").value());
    if (own) CheckNoForeignTag(TBaseRepository::RenderParam(p, own), input);
  }
  return 0;
}
