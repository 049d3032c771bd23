// The formatter the factory gives each sink for its pattern: spdlog's own
// pattern formatter, with every stretch of the pattern whose text changes
// only from one second to the next (date and time fields down to the
// second, and the literal text around them) written from a text made once
// per second, as spdlog's built-in default formatter does for its date.
// The output is byte for byte that of `spdlog::pattern_formatter(pattern)`.
//
// Such a stretch is replaced in the pattern by a flag of its own (one of the
// letters spdlog leaves unused), whose formatter holds a pattern formatter
// for the stretch alone and keeps that one's text for the record's second;
// a fraction of the second right after it, and the literal text after that,
// go into the same flag, so a usual date costs one formatter call. Likewise a
// row of unpadded record flags (name, level, message, colour marks, file and
// line) with the literal text between them becomes one flag that writes them
// in turn.
// Header-only so that the test program can compare it with spdlog's.
#pragma once

#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::detail {

// Flags whose text depends on nothing but the local time in whole seconds.
// Fractions of a second, the epoch count, the time zone, elapsed times and
// everything about the record itself are left to spdlog as they are.
inline bool changes_only_by_second(char flag) {
    constexpr std::string_view flags = "aAbhBcCYDxmdHIMSprRTX";
    return flags.find(flag) != std::string_view::npos;
}

// Letters that are no spdlog flag, for the stretches' own flags.
inline constexpr std::string_view unused_flags = "GJKNQUVWZjkqwy";

// One token of a pattern as spdlog's compiler reads it: a literal character,
// or '%', an optional pad spec and the flag character (`flag` 0 for a
// literal, -1 for a '%' that the pattern ends before its flag, where spdlog
// stops reading).
struct PatternToken {
    std::size_t begin;
    std::size_t end;
    int flag;
};

// The tokens of `pattern`, read the way spdlog's pattern compiler reads them:
// after '%' an optional '-' or '=', then digits, then '!' only after digits.
inline std::vector<PatternToken> pattern_tokens(const std::string& pattern) {
    std::vector<PatternToken> tokens;
    const std::size_t size = pattern.size();
    std::size_t at = 0;
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    while (at < size) {
        const std::size_t begin = at;
        if (pattern[at] != '%') {
            tokens.push_back({begin, ++at, 0});
            continue;
        }
        ++at;
        if (at < size && (pattern[at] == '-' || pattern[at] == '=')) ++at;
        if (at < size && is_digit(pattern[at])) {
            while (at < size && is_digit(pattern[at])) ++at;
            if (at < size && pattern[at] == '!') ++at;
        }
        if (at == size) {
            tokens.push_back({begin, size, -1});
            break;
        }
        tokens.push_back({begin, at + 1, static_cast<unsigned char>(pattern[at])});
        ++at;
    }
    return tokens;
}

// Appends `size` bytes to `dest` with one resize and one copy.
inline void append_whole(spdlog::memory_buf_t& dest, const char* data, std::size_t size) {
    const std::size_t start = dest.size();
    dest.resize(start + size);
    if (size != 0) std::memcpy(dest.data() + start, data, size);
}

// The formatter of one stretch: its text for the record's second, made by a
// pattern formatter of the stretch when the second changes, then the
// fraction of the second when the stretch ends in an unpadded %e, %f or %F,
// and the literal text after that fraction. Runs under the sink's lock, as
// every formatter does.
class SecondText final : public spdlog::custom_flag_formatter {
public:
    SecondText(std::string stretch, char fraction, std::string suffix)
        : stretch_(std::move(stretch)),
          fraction_(fraction),
          suffix_(std::move(suffix)),
          formatter_(stretch_, spdlog::pattern_time_type::local, std::string()) {}

    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const auto second = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch());
        if (!made_ || second != second_) remake(msg, second);
        if (fraction_ == 0) {
            append_whole(dest, text_.data(), text_.size());
            return;
        }
        // The digits are written into their place in the text, which then
        // goes out whole; a fraction too wide for its digits (a time before
        // 1970) is written as spdlog writes it.
        const std::uint64_t value = fraction_value(msg);
        if (value >= limit_) {
            append_whole(dest, text_.data(), prefix_size_);
            write_wide_fraction(msg, dest);
            append_whole(dest, suffix_.data(), suffix_.size());
            return;
        }
        std::uint64_t rest = value;
        for (std::size_t at = prefix_size_ + digits_; at-- > prefix_size_;) {
            text_[at] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
        append_whole(dest, text_.data(), text_.size());
    }

    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return std::make_unique<SecondText>(stretch_, fraction_, suffix_);
    }

private:
    // The stretch's text for the second of `msg`, then room for the digits,
    // then the suffix.
    void remake(const spdlog::details::log_msg& msg, std::chrono::seconds second) {
        text_.clear();
        formatter_.format(msg, text_);
        prefix_size_ = text_.size();
        for (std::size_t i = 0; i < digits_; ++i) text_.push_back('0');
        text_.append(suffix_.data(), suffix_.data() + suffix_.size());
        second_ = second;
        made_ = true;
    }

    // The fraction as spdlog's flag takes it, converted as that flag converts it.
    std::uint64_t fraction_value(const spdlog::details::log_msg& msg) const {
        namespace fmt_helper = spdlog::details::fmt_helper;
        switch (fraction_) {
        case 'e':
            return static_cast<std::uint32_t>(fmt_helper::time_fraction<std::chrono::milliseconds>(msg.time).count());
        case 'f':
            return static_cast<std::size_t>(fmt_helper::time_fraction<std::chrono::microseconds>(msg.time).count());
        default:
            return static_cast<std::size_t>(fmt_helper::time_fraction<std::chrono::nanoseconds>(msg.time).count());
        }
    }

    void write_wide_fraction(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) const {
        namespace fmt_helper = spdlog::details::fmt_helper;
        const std::uint64_t value = fraction_value(msg);
        if (fraction_ == 'e')
            fmt_helper::pad3(static_cast<std::uint32_t>(value), dest);
        else if (fraction_ == 'f')
            fmt_helper::pad6(static_cast<std::size_t>(value), dest);
        else
            fmt_helper::pad9(static_cast<std::size_t>(value), dest);
    }

    static std::size_t digits_of(char fraction) { return fraction == 'e' ? 3 : fraction == 'f' ? 6 : fraction == 'F' ? 9 : 0; }

    std::string stretch_;
    char fraction_;
    std::string suffix_;
    std::size_t digits_ = digits_of(fraction_);
    std::uint64_t limit_ = digits_ == 3 ? 1000 : digits_ == 6 ? 1000000 : 1000000000;
    spdlog::pattern_formatter formatter_;
    spdlog::memory_buf_t text_;
    std::size_t prefix_size_ = 0;
    std::chrono::seconds second_{0};
    bool made_ = false;
};

// Unpadded flags of the record itself that one formatter call can write in a
// row with the literal text between them: logger name, level name, message,
// colour marks, short file name and line.
inline bool written_in_a_row(const std::string& pattern, const PatternToken& token) {
    constexpr std::string_view flags = "nlv^$s#";
    return token.end - token.begin == 2 && token.flag > 0 && flags.find(static_cast<char>(token.flag)) != std::string_view::npos &&
           pattern[token.begin] == '%';
}

// The formatter of a row of such flags and literal text: each step writes
// what spdlog's flag for it writes, without a call per flag.
class RecordText final : public spdlog::custom_flag_formatter {
public:
    // `flag` 0 writes `text`.
    struct Step {
        char flag;
        std::string text;
    };

    explicit RecordText(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // Each piece goes in with one resize and one copy, where a growing
    // append costs a loop per piece.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        for (const Step& step : steps_) {
            switch (step.flag) {
            case 0:
                append_whole(dest, step.text.data(), step.text.size());
                break;
            case 'n':
                append_whole(dest, msg.logger_name.data(), msg.logger_name.size());
                break;
            case 'l': {
                const spdlog::string_view_t name = spdlog::level::to_string_view(msg.level);
                append_whole(dest, name.data(), name.size());
                break;
            }
            case 'v':
                append_whole(dest, msg.payload.data(), msg.payload.size());
                break;
            case '^':
                msg.color_range_start = dest.size();
                break;
            case '$':
                msg.color_range_end = dest.size();
                break;
            case 's':
                if (!msg.source.empty()) {
                    const char* file = spdlog::details::short_filename_formatter<
                        spdlog::details::null_scoped_padder>::basename(msg.source.filename);
                    append_whole(dest, file, std::strlen(file));
                }
                break;
            case '#':
                if (!msg.source.empty()) {
                    const fmt::format_int line(msg.source.line);
                    append_whole(dest, line.data(), line.size());
                }
                break;
            default:
                break;
            }
        }
    }

    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return std::make_unique<RecordText>(steps_);
    }

private:
    std::vector<Step> steps_;
};

// The pattern formatter for `pattern` with its per-second stretches cached
// and its rows of record flags written in one call. A stretch is a longest
// run of literal characters, "%%" and second-only flags that holds at least
// one flag; a row starts at an unpadded record flag and runs on over more of
// them and literal text. Stretches and rows beyond the number of free
// letters stay as they are.
inline std::unique_ptr<spdlog::formatter> make_pattern_formatter(const std::string& pattern) {
    const std::vector<PatternToken> tokens = pattern_tokens(pattern);
    // Letters the pattern uses as flags are not free: its own "%Q" must stay
    // spdlog's unknown flag.
    std::string free_letters;
    for (char letter : unused_flags) {
        bool used = false;
        for (const PatternToken& token : tokens) used = used || token.flag == static_cast<unsigned char>(letter);
        if (!used) free_letters.push_back(letter);
    }
    auto fixed_within_second = [](const PatternToken& token) {
        return token.flag == 0 || token.flag == '%' || (token.flag > 0 && changes_only_by_second(static_cast<char>(token.flag)));
    };

    std::string rewritten;
    spdlog::pattern_formatter::custom_flags stretches;
    std::size_t next_letter = 0;
    for (std::size_t i = 0; i < tokens.size();) {
        if (written_in_a_row(pattern, tokens[i]) && next_letter < free_letters.size()) {
            // A row of record flags and the literal text between and after them.
            std::vector<RecordText::Step> steps;
            std::size_t j = i;
            for (; j < tokens.size(); ++j) {
                const PatternToken& token = tokens[j];
                if (token.flag == 0 || token.flag == '%') {
                    const char literal = token.flag == 0 ? pattern[token.begin] : '%';
                    if (steps.empty() || steps.back().flag != 0) steps.push_back({0, std::string()});
                    steps.back().text.push_back(literal);
                } else if (written_in_a_row(pattern, token)) {
                    steps.push_back({static_cast<char>(token.flag), std::string()});
                } else {
                    break;
                }
            }
            const char letter = free_letters[next_letter++];
            stretches[letter] = std::make_unique<RecordText>(std::move(steps));
            rewritten.push_back('%');
            rewritten.push_back(letter);
            i = j;
            continue;
        }
        if (!fixed_within_second(tokens[i])) {
            rewritten.append(pattern, tokens[i].begin, tokens[i].end - tokens[i].begin);
            ++i;
            continue;
        }
        std::size_t j = i;
        bool has_flag = false;
        while (j < tokens.size() && fixed_within_second(tokens[j])) {
            has_flag = has_flag || (tokens[j].flag != 0 && tokens[j].flag != '%');
            ++j;
        }
        const std::size_t begin = tokens[i].begin;
        const std::size_t end = tokens[j - 1].end;
        if (has_flag && next_letter < free_letters.size()) {
            // An unpadded fraction of the second right after the stretch, and
            // the literal characters after it, are written by the same flag.
            char fraction = 0;
            std::string suffix;
            if (j < tokens.size() && tokens[j].end - tokens[j].begin == 2 &&
                (tokens[j].flag == 'e' || tokens[j].flag == 'f' || tokens[j].flag == 'F')) {
                fraction = static_cast<char>(tokens[j++].flag);
                for (; j < tokens.size() && tokens[j].flag == 0; ++j) suffix.push_back(pattern[tokens[j].begin]);
            }
            const char letter = free_letters[next_letter++];
            stretches[letter] = std::make_unique<SecondText>(pattern.substr(begin, end - begin), fraction, suffix);
            rewritten.push_back('%');
            rewritten.push_back(letter);
        } else {
            rewritten.append(pattern, begin, end - begin);
        }
        i = j;
    }
    return std::make_unique<spdlog::pattern_formatter>(rewritten, spdlog::pattern_time_type::local,
                                                       std::string(spdlog::details::os::default_eol),
                                                       std::move(stretches));
}

}  // namespace tarsk::detail
