// The reader of the output of `docker container ls` and the JSON it is
// turned into: whatever the docker CLI prints, the answer is valid JSON
// (null, or an array with one {"image","name"} object of strings per
// record), names and images hold no blank or line feed, and each record
// reads back from its JSON form.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "containermgmt/manager.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

std::string_view text_of(const boost::json::value& v) {
  const boost::json::string* s = v.if_string();
  fuzz::check(s != nullptr, "a member that is not a string");
  return {s->data(), s->size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  std::vector<containermgnt::Container> list = containermgnt::ParseContainerList(output);

  std::size_t lines = 1;
  for (char c : output) lines += c == '\n' ? 1 : 0;
  fuzz::check(list.size() <= lines, "more records than lines");
  for (const auto& c : list) {
    fuzz::check(c.Image.find_first_of(" \n") == std::string::npos, "a blank or line feed in an image", c.Image);
    fuzz::check(c.Name.find_first_of(" \n") == std::string::npos, "a blank or line feed in a name", c.Name);
  }

  std::string json = containermgnt::EncodeContainers(list);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  fuzz::check(!ec, "a listing that is not JSON", json);
  if (list.empty()) {
    fuzz::check(v.is_null(), "no records but not null", json);
    return 0;
  }
  const boost::json::array* array = v.if_array();
  fuzz::check(array != nullptr && array->size() == list.size(), "not an array of one object per record", json);
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const boost::json::object* o = (*array)[i].if_object();
    fuzz::check(o != nullptr && o->size() == 2 && o->contains("image") && o->contains("name"),
                "a record that is not {image, name}", json);
    std::string_view image = text_of(o->at("image"));
    std::string_view name = text_of(o->at("name"));
    if (fuzz::valid_utf8(list[i].Image))
      fuzz::check(image == list[i].Image, "an image that reads back otherwise", json);
    if (fuzz::valid_utf8(list[i].Name)) fuzz::check(name == list[i].Name, "a name that reads back otherwise", json);

    std::string one = containermgnt::EncodeContainer(list[i]);
    joined.append(i == 0 ? "[" : ",").append(one);
    if (fuzz::valid_utf8(list[i].Image) && fuzz::valid_utf8(list[i].Name)) {
      fuzz::check(containermgnt::DecodeContainer(one) == list[i], "a record that does not read back", one);
    }
  }
  fuzz::check(json == joined + "]", "a list that is not made of its records", json);
  return 0;
}
