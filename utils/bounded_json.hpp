// JSON from files and downloads, refused when nested beyond reason.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace quillmoor {

// Far deeper than any settings file, cache or release answer; far shallower than
// what copying and printing a value (which recurse once per level) can take.
inline constexpr int MAX_JSON_DEPTH = 128;

class JsonTooDeep : public std::runtime_error {
public:
    JsonTooDeep()
        : std::runtime_error("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                             " levels") {}
};

// Parses `input` as JSON of type Json; throws nlohmann's parse error for bad JSON and
// JsonTooDeep for a value nested deeper than MAX_JSON_DEPTH.
template <typename Json, typename Input>
Json parse_bounded_json(Input&& input) {
    return Json::parse(std::forward<Input>(input),
                       [](int depth, nlohmann::json::parse_event_t, Json&) {
                           if (depth > MAX_JSON_DEPTH) throw JsonTooDeep();
                           return true;
                       });
}

}  // namespace quillmoor
