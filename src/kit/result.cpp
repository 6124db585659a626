/*
 * Builds korvale.properties.base PropertyResult objects from C++ values: each overload fills
 * property_name, passed and details as keyword arguments, adds evidence, turn or both, and leaves
 * any other field to the class's defaults.
 */
#include "kit/result.hpp"

#include "kit/keep.hpp"
#include "kit/text.hpp"

namespace kit {

namespace {

py::handle result_class() {
    // A function-local static, so the lookup runs on the first call only and every later call
    // reuses the handle.
    static py::handle const cls = keep_attribute("korvale.properties.base", "PropertyResult");
    return cls;
}

py::dict base_keywords(std::string_view property_name, bool passed, std::string_view details) {
    py::dict keywords;
    keywords["property_name"] = to_str(property_name);
    keywords["passed"] = py::bool_(passed);
    keywords["details"] = to_str(details);
    return keywords;
}

}  // namespace

py::object make_result(std::string_view property_name, bool passed, std::string_view details) {
    return result_class()(**base_keywords(property_name, passed, details));
}

py::object make_result(std::string_view property_name, bool passed, std::string_view details,
                       py::list evidence, py::handle turn) {
    py::dict keywords = base_keywords(property_name, passed, details);
    keywords["evidence"] = std::move(evidence);
    // The dict takes its own reference to turn on assignment, so the caller's handle need not own
    // it.
    keywords["turn"] = turn;
    return result_class()(**keywords);
}

py::object make_result_at_turn(std::string_view property_name, bool passed,
                               std::string_view details, py::handle turn) {
    py::dict keywords = base_keywords(property_name, passed, details);
    keywords["turn"] = turn;
    return result_class()(**keywords);
}

}  // namespace kit
