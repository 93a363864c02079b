#pragma once

// The one way into Boost.Asio and Beast for the whole tree. Boost 1.74's Asio needs
// <utility> before its own headers in C++20 mode, so nothing includes Boost.Asio or
// Beast directly: include this header instead.
// clang-format off
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on
