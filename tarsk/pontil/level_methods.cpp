/*
 * Turns a Python message into the bytes a record is written with, and checks that the logger
 * admits the level before building colours, caller location or extras. MessageText gives a UTF-8
 * view with any lone surrogates escaped, and the exact form on request. extras_of and the write
 * functions keep the RecordExtras and the holder of the exact bytes in their own frame for the
 * duration of one write. The detail helpers let an operation-table entry call a Python subclass's
 * override instead of the native body.
 */
#include "level_methods.hpp"

#include "background/background_spd_logger.hpp"
#include "bridge.hpp"
#include "level.hpp"
#include "module_state.hpp"

namespace pontil {
namespace {

std::string_view bytes_view(PyObject* bytes) {
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

}  // namespace

MessageText::MessageText(PyObject* msg) : msg_(msg) {
    if (msg == Py_None) glue::raise_none_has_no("encode");
    // An ASCII string is its own UTF-8 form.
    if (PyUnicode_IS_COMPACT_ASCII(msg)) {
        text_ = {static_cast<const char*>(PyUnicode_DATA(msg)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(msg))};
        return;
    }
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(msg, &size)) {
        text_ = {data, static_cast<std::size_t>(size)};
        return;
    }
    // A lone surrogate makes the UTF-8 conversion fail with UnicodeEncodeError, and only that
    // error falls back to escaping. Any other error propagates.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw glue::error_already_set();
    PyErr_Clear();
    escaped_ = glue::check(PyUnicode_AsEncodedString(msg, "utf-8", "backslashreplace"));
    text_ = bytes_view(escaped_.get());
}

std::string_view MessageText::exact(glue::Ref& holder) const {
    // Without lone surrogates, view() is already exact, so nothing is encoded and `holder` stays
    // empty.
    if (!escaped_) return text_;
    holder = glue::check(PyUnicode_AsEncodedString(msg_, "utf-8", "surrogatepass"));
    return bytes_view(holder.get());
}

namespace {

void write_admitted(const spdlog::logger& logger, spdlog::level::level_enum level, std::string_view text,
                    Colors colors, const json::RecordExtras* extras) {
    const std::optional<std::string> coloured =
        module_state().no_color ? std::nullopt : colorize_message(colors.fg_color, colors.bg_color, colors.effect, text);
    // Level methods run with the interpreter lock held.
    background::write_or_queue(logger, level, text, coloured, caller_location_under_lock(), extras);
}

// The extras of `text` with `fields` bound, or null when there are none;
// `holder` keeps the exact text alive.
const json::RecordExtras* extras_of(const MessageText& text, const std::string& fields, json::RecordExtras& room,
                                    glue::Ref& holder) {
    if (fields.empty() && !text.has_exact()) return nullptr;
    room = json::RecordExtras{text.exact(holder), text.has_exact(), {}, {}, fields};
    return &room;
}

}  // namespace

void write_if_admitted(const spdlog::logger& logger, int level, const MessageText& text, Colors colors,
                       const std::string& fields) {
    const auto spd_level = to_spdlog(level);
    if (!logger.should_log(spd_level)) return;
    // This common case builds neither a RecordExtras nor a holder.
    if (fields.empty() && !text.has_exact()) {
        write_admitted(logger, spd_level, text.view(), colors, nullptr);
        return;
    }
    json::RecordExtras room;
    glue::Ref holder;
    // `room` and `holder` live in this frame, so the views in the extras stay valid until
    // write_admitted returns.
    write_admitted(logger, spd_level, text.view(), colors, extras_of(text, fields, room, holder));
}

void write_with_handled_exception(const spdlog::logger& logger, const MessageText& text, Colors colors,
                                  const std::string& fields) {
    if (!logger.should_log(spdlog::level::err)) return;
    // This is a new reference. It is null or None when no exception is being handled, and then the
    // plain message is written.
    glue::Ref exception = glue::Ref::steal(PyErr_GetHandledException());
    json::RecordExtras room;
    glue::Ref holder;
    if (!exception || exception.is_none()) {
        write_admitted(logger, spdlog::level::err, text.view(), colors, extras_of(text, fields, room, holder));
        return;
    }
    // Text sinks get the traceback after the message; JSON sinks apart.
    const std::string traceback = exception_text(exception.get());
    // Text sinks get "message\ntraceback". The extras set has_message, so JSON sinks take the
    // message alone and the traceback as its own part.
    std::string extended(text.view());
    extended.append("\n").append(traceback);
    const json::RecordExtras extras{text.exact(holder), true, traceback, {}, fields};
    write_admitted(logger, spdlog::level::err, extended, colors, &extras);
}

int record_level(int level) {
    // Example: 6 (OFF) is refused, because OFF is only a threshold and never a record's level.
    if (level < spdlog::level::trace || level > spdlog::level::critical)
        glue::raise_format(PyExc_ValueError, "level must be a Level from TRACE to CRITICAL, not %d", level);
    return level;
}

bool is_enabled_for(const spdlog::logger& logger, int level) {
    // Out-of-range values answer false here, where record_level would raise.
    return level >= spdlog::level::trace && level <= spdlog::level::critical && logger.should_log(to_spdlog(level));
}

namespace detail {

Colors colors_of(const tarsk::pontil::ColorOptions* options) {
    Colors colors;
    if (options == nullptr) return colors;
    // `count` says how many codes the caller filled in, in order. For example, count 1 sets only
    // fg_color, and the other two stay -1.
    if (options->count >= 1) colors.fg_color = options->fg_color;
    if (options->count >= 2) colors.bg_color = options->bg_color;
    if (options->count >= 3) colors.effect = options->effect;
    return colors;
}

bool call_override(PyObject* self, PyTypeObject* own_type, const char* name, PyCFunction builtin,
                   PyObject* msg, Colors colors) {
    // This is null when `self` resolves `name` to the built-in function, so only a Python
    // subclass's own method is called.
    glue::Ref method = glue::find_override(self, own_type, name, builtin);
    if (!method) return false;
    glue::Ref fg_color = glue::check(PyLong_FromLong(colors.fg_color));
    glue::Ref bg_color = glue::check(PyLong_FromLong(colors.bg_color));
    glue::Ref effect = glue::check(PyLong_FromLong(colors.effect));
    glue::call(method.get(), msg, fg_color.get(), bg_color.get(), effect.get());
    return true;
}

}  // namespace detail
}  // namespace pontil
