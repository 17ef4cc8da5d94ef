#include "Shared/CBOR.h"

#include <exception>

namespace tavro {

namespace {

using json = nlohmann::json;

// BoundedSax builds the tree like the library's own DOM builder, but stops
// the reader as soon as the input nests too deeply or holds too many
// values; the depth check comes before the reader descends.
class BoundedSax {
public:
    explicit BoundedSax(json& result) : dom_(result, false) {}

    bool null() { return counted() && dom_.null(); }
    bool boolean(bool v) { return counted() && dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return counted() && dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return counted() && dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return counted() && dom_.number_float(v, s); }
    bool string(json::string_t& v) { return counted() && dom_.string(v); }
    bool binary(json::binary_t& v) { return counted() && dom_.binary(v); }
    bool key(json::string_t& k) { return dom_.key(k); }

    bool start_object(std::size_t n) { return descend() && dom_.start_object(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return descend() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        if (reason_.empty())
            reason_ = "not valid CBOR";
        return false;
    }

    const std::string& reason() const { return reason_; }

private:
    bool counted() {
        if (++values_ > cborMaxValues) {
            reason_ = "too many values";
            return false;
        }
        return true;
    }
    bool descend() {
        if (!counted())
            return false;
        if (++depth_ > cborMaxDepth) {
            reason_ = "nested too deeply";
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    std::string reason_;
};

} // namespace

Result<json> decodeCBOR(ByteView bytes) {
    try {
        json result;
        BoundedSax sax(result);
        const bool ok = json::sax_parse(bytes.begin(), bytes.end(), &sax, json::input_format_t::cbor, true);
        if (!ok || result.is_discarded())
            return Failure{sax.reason().empty() ? "not valid CBOR" : sax.reason()};
        return result;
    } catch (const std::exception&) {
        // The DOM builder throws for a declared size beyond what a
        // container can hold; to the caller that is just bad input.
        return Failure{"not valid CBOR"};
    }
}

} // namespace tavro
