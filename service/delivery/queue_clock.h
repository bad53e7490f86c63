// Time texts of the outbound queue: the local "yyyy-mm-dd hh:nn:ss" of the
// data files and the RFC 5322 date of the messages the queue writes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

std::string LocalDateTimeText(std::chrono::system_clock::time_point when);
std::optional<std::chrono::system_clock::time_point> ParseLocalDateTime(const std::string& text);
// English day and month names whatever the locale, local offset.
std::string Rfc5322DateText(std::chrono::system_clock::time_point when);
