// The request parser of a connection: Beast's HTTP/1.1 parser, storing the
// head straight into a web::Request and handing body bytes to the buffer
// the reader supplies, chunked or not.
#pragma once

#include "web/codec/request.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstring>

namespace web {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    explicit RequestParser(Request& req) : req_(req) {}

    // Where the next body bytes go; after a read, left() tells how much of it
    // is still unfilled.
    void setBuffer(char* data, std::size_t size) {
        data_ = data;
        size_ = size;
    }
    std::size_t left() const { return size_; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code&) override {
        req_.method.assign(method.data(), method.size());
        req_.target.assign(target.data(), target.size());
        req_.version = version >= 11 ? 11 : 10;
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
        req_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
    void on_finish_impl(error_code&) override {}

    std::size_t take(string_view body, error_code& ec) {
        std::size_t n = std::min(size_, body.size());
        if (n) std::memcpy(data_, body.data(), n);
        data_ += n;
        size_ -= n;
        if (n < body.size()) ec = boost::beast::http::error::need_buffer;
        return n;
    }

    Request& req_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace web
