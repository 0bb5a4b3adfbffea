#pragma once
// Header fields as every side reads them: names in canonical form, and the
// tokens of a field's comma lists.

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace httpcore {

// A header name in its canonical form: "content-type" -> "Content-Type".
// Names that are not valid tokens stay as they are.
std::string canonicalHeaderName(std::string_view name);

// The comma-separated tokens of every value of header `name`, trimmed.
std::vector<std::string> headerTokens(const boost::beast::http::fields& fields, std::string_view name);
bool hasToken(const boost::beast::http::fields& fields, std::string_view name, std::string_view token);

}  // namespace httpcore
