/*
 * Makes an IPv4 UDP socket through Python's socket module, sets its blocking mode and, when a
 * buffer size is asked for, its receive buffer size. On Linux it first tries the forced option. If
 * that raises OSError, it logs a warning and falls back to plain SO_RCVBUF; elsewhere it uses
 * SO_RCVBUF directly. It then reads back the size the socket reports and logs it at debug level
 * through the module's logger. add_setup_socket exposes setup_socket to Python with the arguments
 * blocking and recvbuf.
 */
#include "setup_socket.hpp"

#include "module_state.hpp"

#include <glue/methods.hpp>

namespace dravel {
namespace {

// Linux's SO_RCVBUFFORCE, which ignores the system's size limit. Python's
// socket module does not name it.
constexpr long so_rcvbufforce = 33;

// The two errno values that lacks_privilege takes as a missing privilege; they pick the warning
// text.
constexpr long eperm = 1;
constexpr long eacces = 13;

// glue::check turns a NULL result, with its pending Python error, into a thrown error.
glue::Ref integer(long value) { return glue::check(PyLong_FromLong(value)); }

// `method` is the logger method's name, "warn" or "debug" here, called with the one message.
void log_to(const char* method, PyObject* message) {
    glue::Ref logger = module_global(module_state().logger);
    glue::call_method(logger.get(), method, message);
}

bool on_linux() {
    glue::Ref platform = glue::getattr(module_global(module_state().sys).get(), "platform");
    glue::Ref linux_prefix = glue::str("linux");
    return glue::to_bool(glue::call_method(platform.get(), "startswith", linux_prefix.get()).get());
}

void set_option(PyObject* socket_module, PyObject* sock, PyObject* option, PyObject* size) {
    glue::Ref sol_socket = glue::getattr(socket_module, "SOL_SOCKET");
    glue::call_method(sock, "setsockopt", sol_socket.get(), option, size);
}

void set_rcvbuf(PyObject* socket_module, PyObject* sock, PyObject* size) {
    glue::Ref so_rcvbuf = glue::getattr(socket_module, "SO_RCVBUF");
    set_option(socket_module, sock, so_rcvbuf.get(), size);
}

// An errno that is not an int counts as no privilege problem; a failed conversion is cleared so no
// error stays pending, and -1 then matches neither value.
bool lacks_privilege(PyObject* error) {
    glue::Ref number = glue::getattr(error, "errno");
    if (!PyLong_Check(number.get())) return false;
    long value = PyLong_AsLong(number.get());
    if (value == -1 && PyErr_Occurred()) PyErr_Clear();
    return value == eperm || value == eacces;
}

void warn_force_failed(PyObject* error) {
    if (lacks_privilege(error)) {
        glue::Ref message =
            glue::str("SO_RCVBUFFORCE needs CAP_NET_ADMIN (sudo or setcap). Falling back to SO_RCVBUF.");
        log_to("warn", message.get());
        return;
    }
    // Other causes are logged with the error's format(error, "") text, which is its str form.
    glue::Ref empty_spec = glue::str("");
    glue::Ref text = glue::check(PyObject_Format(error, empty_spec.get()));
    glue::Ref message =
        glue::check(PyUnicode_FromFormat("WARNING: SO_RCVBUFFORCE failed (%U). Falling back.", text.get()));
    log_to("warn", message.get());
}

// Forces the size past the system limit; when that is refused, warns and
// requests it the ordinary way. Only OSError of the forced attempt is caught.
void force_rcvbuf(PyObject* socket_module, PyObject* sock, PyObject* size) {
    try {
        glue::Ref force = integer(so_rcvbufforce);
        set_option(socket_module, sock, force.get(), size);
        return;
    } catch (const glue::error_already_set&) {
        // Anything but OSError, such as a failure inside glue itself, propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
    }
    // The OSError is taken off the interpreter before the warning and fallback make further Python
    // calls.
    glue::Ref error = glue::take_pending_exception();
    glue::HandlingException handling(error.get());
    warn_force_failed(error.get());
    set_rcvbuf(socket_module, sock, size);
}

// The granted size can differ from the one requested, so it is read back rather than assumed.
void log_granted_size(PyObject* socket_module, PyObject* sock) {
    glue::Ref sol_socket = glue::getattr(socket_module, "SOL_SOCKET");
    glue::Ref so_rcvbuf = glue::getattr(socket_module, "SO_RCVBUF");
    glue::Ref granted = glue::call_method(sock, "getsockopt", sol_socket.get(), so_rcvbuf.get());
    glue::Ref message = glue::check(PyUnicode_FromFormat("SO_RCVBUF= %S", granted.get()));
    log_to("debug", message.get());
}

glue::Ref new_udp_socket(PyObject* socket_module) {
    glue::Ref family = glue::getattr(socket_module, "AF_INET");
    glue::Ref kind = glue::getattr(socket_module, "SOCK_DGRAM");
    glue::Ref socket_class = glue::getattr(socket_module, "socket");
    return glue::call(socket_class.get(), family.get(), kind.get());
}

}  // namespace

glue::Ref setup_socket(bool blocking, int recvbuf) {
    glue::Ref socket_module = glue::import("socket");
    glue::Ref sock = new_udp_socket(socket_module.get());
    glue::call_method(sock.get(), "setblocking", glue::boolean(blocking).get());
    // With recvbuf zero or negative the system's default buffer stays, but its size is still
    // logged.
    if (recvbuf > 0) {
        glue::Ref size = integer(recvbuf);
        if (on_linux()) {
            force_rcvbuf(socket_module.get(), sock.get(), size.get());
        } else {
            set_rcvbuf(socket_module.get(), sock.get(), size.get());
        }
    }
    log_granted_size(socket_module.get(), sock.get());
    return sock;
}

namespace {

constexpr auto setup_socket_signature =
    glue::signature("setup_socket", glue::arg<glue::Bool>("blocking"), glue::arg<glue::Int>("recvbuf"));

constexpr auto functions = glue::callables(glue::function<setup_socket_signature, setup_socket>());

}  // namespace

void add_setup_socket(PyObject* module) { glue::add_functions<functions>(module); }

}  // namespace dravel
