// BSON sources as Arrow streams: the input's window, its split into batches at document
// boundaries, the workers that decode them side by side, and the C stream and capsules that
// hand the batches on.
//
// The stream's callbacks may be called from any thread, with or without the interpreter lock:
// decoding never holds it, and the few steps that run Python (a file object's read, the
// rare Extended JSON values, releasing what the source holds) take it for themselves.
#include "arrow/read/stream.h"

#include "arrow/bson_walk.h"
#include "arrow/read/reader.h"
#include "base/bson_layout.h"
#include "base/bytes.h"
#include "base/pyref.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quern::arrow {
namespace {

// No batch holds more input than this, so that no text or binary column of plain 32-bit
// offsets can pass 2 GiB (a document's text is never longer than the document).
constexpr size_t kMaxBatchBytes = size_t{256} << 20;
// Less input than this per worker is decoded on fewer threads.
constexpr size_t kMinBytesPerThread = size_t{1} << 20;
// The window a file source reads at first and at least.
constexpr size_t kMinWindow = size_t{1} << 20;
constexpr size_t kMaxWindow = size_t{1} << 30;

void clear_error(Error* error, PyInterpreterState* interpreter) noexcept {
    if (error->exception != nullptr) {
        WithInterpreter gil(interpreter);
        if (gil.attached()) {
            Py_CLEAR(error->exception);
        }
    }
    error->kind = ErrorKind::None;
}

// Moves `from` into `to`, which must hold no exception.
void move_error(Error* to, Error* from) noexcept {
    std::memcpy(to, from, sizeof *to);
    from->exception = nullptr;
    from->kind = ErrorKind::None;
}

enum class SourceKind : uint8_t { Memory, File, PyFile };

// What on_mismatch="null" nulled in the batches handed on, read without the lock: shared by the
// reader and its capsule (as the capsule's context), so that the count stays readable once a
// consumer has taken the stream, and released it. The path of the first is set, once, before
// the count leaves 0.
struct Tally {
    std::atomic<int64_t> count{0};
    std::atomic<int> holders{1};
    std::atomic<bool> told{false}; // a consumer of the C stream was warned
    char first[kPathMax] = {};
    bool first_set = false;
};

struct Reader {
    Column root;
    ArrowSchema schema{};
    Options options{};
    int threads = 1;
    int64_t batch_size = 65536;

    SourceKind kind = SourceKind::Memory;
    Py_buffer view{};
    bool view_held = false;
    int fd = -1;
    PyObject* file = nullptr;
    uint64_t remaining = UINT64_MAX; // bytes the source may still give
    bool ranged = false;             // a length was asked for: the source must give it all
    bool eof = false;

    // The input at hand: the whole buffer of a memory source, or the window read from a file,
    // of which [begin, end) is not yet decoded.
    const uint8_t* data = nullptr;
    uint8_t* window = nullptr;
    size_t capacity = 0;
    size_t begin = 0;
    size_t end = 0;
    int64_t offset = 0;         // the input's offset of data[begin]
    int64_t document_index = 0; // the index of the document there
    double average_size = 1024; // of the documents read so far

    // Decoded batches not yet handed on, and what comes after them.
    ArrowArray* queue = nullptr;
    int64_t* queue_nulled = nullptr; // the values each batch's mismatches nulled
    size_t queue_head = 0;
    size_t queue_length = 0;
    size_t queue_capacity = 0;
    Error pending;
    bool finished = false;
    Error last;               // what get_last_error reports
    size_t* starts = nullptr; // scratch: the documents' offsets of a round
    size_t starts_capacity = 0;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    Tally* tally = nullptr; // a stream's; null for inference alone
};

// The reader's hold on its tally let go; the last holder frees it.
void drop_tally(Tally* tally) noexcept {
    if (tally != nullptr && tally->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete tally;
    }
}

[[gnu::cold]] bool os_error(Error* error, int code, const char* what) noexcept {
    error->errno_value = code;
    set_error(error, ErrorKind::OS, "%s: %s", what, std::strerror(code));
    return false;
}

// For a wait on a path's descriptor that a signal interrupted (EINTR), on any thread, with or
// without the lock: the signal's Python handlers run, under the interpreter that opened the
// stream. Null to retry the wait, else the exception a handler raised (owned). Only the main
// thread runs handlers; on another the wait is retried, as it is while Python finalizes.
PyObject* signal_raised(PyInterpreterState* interpreter) noexcept {
    if (!Py_IsInitialized()) {
        return nullptr;
    }
    WithInterpreter gil(interpreter);
    if (!gil.attached() || PyErr_CheckSignals() == 0) {
        return nullptr;
    }
    return PyErr_GetRaisedException();
}

// Reads up to `want` bytes into the window at `r.end`, without holding the interpreter lock
// while it waits (a pipe's writer may be a thread of this process); false with `error` set.
bool read_some(Reader& r, size_t want, Error* error) noexcept {
    if (r.remaining < want) {
        want = static_cast<size_t>(r.remaining);
    }
    // A file object's read(n) may allocate n bytes up front, whatever the file holds.
    constexpr size_t kMostPerRead = size_t{16} << 20;
    if (want > kMostPerRead) {
        want = kMostPerRead;
    }
    if (want == 0) {
        r.eof = true;
        return true;
    }
    size_t got = 0;
    if (r.kind == SourceKind::File) {
        ssize_t n;
        int code = 0;
        PyObject* raised = nullptr;
        {
            WithoutInterpreter unlocked;
            for (;;) {
                n = ::read(r.fd, r.window + r.end, want);
                code = errno;
                if (n >= 0 || code != EINTR ||
                    (raised = signal_raised(r.options.interpreter)) != nullptr) {
                    break;
                }
            }
        }
        if (raised != nullptr) {
            error->exception = raised;
            set_error(error, ErrorKind::Python, "%s", "the reading was interrupted");
            return false;
        }
        if (n < 0) {
            return os_error(error, code, "cannot read the BSON file");
        }
        got = static_cast<size_t>(n);
    }
    // Python runs for a file object's read, and for the error of a range that the source ended
    // before (a pipe's or file object's range cannot be checked before it is read).
    if (r.kind == SourceKind::PyFile || (got == 0 && r.ranged)) {
        if (!Py_IsInitialized()) {
            return os_error(error, EIO, "cannot read the BSON file");
        }
        WithInterpreter gil(r.options.interpreter);
        if (!gil.attached()) {
            set_error(error, ErrorKind::Memory, "out of memory for a thread state");
            return false;
        }
        if (r.kind == SourceKind::PyFile) {
            Ref size = Ref::steal(PyLong_FromSize_t(want));
            Ref chunk =
                Ref::steal(size ? PyObject_CallMethod(r.file, "read", "O", size.get()) : nullptr);
            if (chunk && chunk.get() == Py_None) {
                PyErr_SetString(
                    PyExc_BlockingIOError,
                    "the file has no data ready: bson.arrow reads files in blocking mode");
            } else if (chunk && !PyBytes_Check(chunk.get())) {
                PyErr_Format(PyExc_TypeError, "the file's read() returned %.200s, not bytes",
                             Py_TYPE(chunk.get())->tp_name);
            } else if (chunk && static_cast<size_t>(PyBytes_GET_SIZE(chunk.get())) > want) {
                PyErr_SetString(PyExc_ValueError,
                                "the file's read() returned more bytes than asked for");
            } else if (chunk) {
                got = static_cast<size_t>(PyBytes_GET_SIZE(chunk.get()));
                std::memcpy(r.window + r.end, PyBytes_AS_STRING(chunk.get()), got);
            }
        }
        const char* what = "cannot read the BSON file";
        if (got == 0 && r.ranged && !PyErr_Occurred()) {
            what = "offset and length must lie within the source: it ended before the range did";
            PyErr_SetString(PyExc_ValueError, what);
        }
        if (PyErr_Occurred()) {
            error->exception = PyErr_GetRaisedException();
            set_error(error, ErrorKind::Python, "%s", what);
            return false;
        }
    }
    if (got == 0) {
        r.eof = true;
    }
    r.end += got;
    r.remaining -= got;
    return true;
}

// Makes the undecoded input at least `want` bytes long, or all that is left.
bool fill(Reader& r, size_t want, Error* error) noexcept {
    if (r.kind == SourceKind::Memory || r.eof || r.end - r.begin >= want) {
        return true;
    }
    if (r.begin > 0) {
        std::memmove(r.window, r.window + r.begin, r.end - r.begin);
        r.end -= r.begin;
        r.begin = 0;
    }
    r.data = r.window;
    while (!r.eof && r.end < want) {
        // The window grows with what the source gives, not with what a length prefix claims:
        // a short source claiming a 2 GiB document costs no more than its own size.
        if (r.end == r.capacity) {
            const size_t doubled = r.capacity < kMinWindow ? kMinWindow : 2 * r.capacity;
            const size_t capacity = doubled < want ? doubled : want;
            auto* grown = static_cast<uint8_t*>(std::realloc(r.window, capacity));
            if (grown == nullptr) {
                set_error(error, ErrorKind::Memory, "out of memory for a window of %zu bytes",
                          capacity);
                return false;
            }
            r.window = grown;
            r.data = grown;
            r.capacity = capacity;
        }
        if (!read_some(r, (want < r.capacity ? want : r.capacity) - r.end, error)) {
            return false;
        }
    }
    return true;
}

[[gnu::cold]] void invalid_at(Reader& r, size_t at, int64_t index, const char* why) noexcept {
    set_error(&r.pending, ErrorKind::InvalidBSON, "invalid BSON in document %lld at byte %lld: %s",
              static_cast<long long>(index),
              static_cast<long long>(r.offset + static_cast<int64_t>(at)), why);
}

// Raises the InvalidBSON of a document that inference found malformed, as the reading would:
// `index` documents and `at` bytes of the input came before those inference was given; false.
[[gnu::cold]] bool raise_malformed(Reader& r, const Malformed& malformed, int64_t index,
                                   uint64_t at) noexcept {
    invalid_at(r, static_cast<size_t>(at) + malformed.at, index + malformed.index, malformed.why);
    raise_error(&r.pending);
    return false;
}

struct Part {
    size_t first; // index into starts
    int64_t count;
    ArrowArray array;
    Nulled nulled;
    Error error;
    bool ok;
};

struct Round {
    Reader* reader;
    const uint8_t* data;   // the window's undecoded start, where r.starts count from
    size_t document_count; // of the round
    size_t end;            // of its last document
    Part* parts;
    size_t part_count;
    std::atomic<size_t> next{0};
};

void decode_parts(Round* round) noexcept {
    Reader& r = *round->reader;
    for (;;) {
        const size_t i = round->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= round->part_count) {
            return;
        }
        Part& part = round->parts[i];
        const size_t last = part.first + static_cast<size_t>(part.count);
        part.ok = decode_batch(r.options, round->data, r.starts + part.first, part.count,
                               last < round->document_count ? r.starts[last] : round->end,
                               r.document_index + static_cast<int64_t>(part.first), r.offset,
                               &part.array, &part.nulled, &part.error);
    }
}

void* worker_main(void* round) noexcept {
    decode_parts(static_cast<Round*>(round));
    return nullptr;
}

bool push_batch(Reader& r, ArrowArray* batch, const Nulled& nulled) noexcept {
    if (r.queue_head == r.queue_length) {
        r.queue_head = r.queue_length = 0;
    }
    if (r.queue_length == r.queue_capacity) {
        const size_t capacity = r.queue_capacity == 0 ? 16 : 2 * r.queue_capacity;
        auto* grown =
            static_cast<ArrowArray*>(std::realloc(r.queue, capacity * sizeof(ArrowArray)));
        if (grown == nullptr) {
            return false;
        }
        r.queue = grown;
        auto* counts =
            static_cast<int64_t*>(std::realloc(r.queue_nulled, capacity * sizeof(int64_t)));
        if (counts == nullptr) {
            return false;
        }
        r.queue_nulled = counts;
        r.queue_capacity = capacity;
    }
    // Batches are queued in input order: the first that nulled a value holds the first one.
    if (nulled.count > 0 && !r.tally->first_set) {
        std::memcpy(r.tally->first, nulled.path, sizeof r.tally->first);
        r.tally->first_set = true;
    }
    r.queue_nulled[r.queue_length] = nulled.count;
    ArrowArrayMove(batch, &r.queue[r.queue_length++]);
    return true;
}

bool record_start(Reader& r, size_t n, size_t at) noexcept {
    if (n == r.starts_capacity) {
        const size_t capacity = r.starts_capacity == 0 ? 4096 : 2 * r.starts_capacity;
        auto* grown = static_cast<size_t*>(std::realloc(r.starts, capacity * sizeof(size_t)));
        if (grown == nullptr) {
            return false;
        }
        r.starts = grown;
        r.starts_capacity = capacity;
    }
    r.starts[n] = at;
    return true;
}

// Finds the next round's documents, decodes them into batches on up to `threads` workers and
// queues the batches, followed by the input's first fault, if any.
void run_round(Reader& r) noexcept {
    // A buffer is at hand whole: a round takes a batch per worker. A file's round is one
    // batch's worth, split among the workers, so that the window holds about one batch.
    const size_t round_documents =
        static_cast<size_t>(r.batch_size) *
        (r.kind == SourceKind::Memory ? static_cast<size_t>(r.threads) : 1);
    double target = r.average_size * static_cast<double>(round_documents) + 65536;
    const size_t want = target > static_cast<double>(kMaxWindow)   ? kMaxWindow
                        : target < static_cast<double>(kMinWindow) ? kMinWindow
                                                                   : static_cast<size_t>(target);
    if (!fill(r, want, &r.pending)) {
        return;
    }
    // Hop the length prefixes to the round's documents.
    size_t n = 0;
    size_t at = 0;
    for (;;) {
        const uint8_t* p = r.data + r.begin;
        const size_t available = r.end - r.begin;
        bool short_read = false;
        n = 0;
        at = 0;
        while (n < round_documents) {
            const walk::DocumentFrame f = walk::frame_at(p + at, available - at);
            if (f.frame != walk::Frame::Whole) {
                // More input may yet make the document whole; a bad size never.
                if (f.frame != walk::Frame::BadSize && !r.eof) {
                    short_read = n == 0;
                } else if (f.frame != walk::Frame::NoPrefix || available > at) {
                    invalid_at(r, at, r.document_index + static_cast<int64_t>(n),
                               walk::frame_message(f.frame));
                }
                break;
            }
            const size_t length = f.length;
            if (!record_start(r, n, at)) {
                set_error(&r.pending, ErrorKind::Memory, "out of memory");
                break;
            }
            ++n;
            at += length;
        }
        if (!short_read) {
            break;
        }
        // Not one whole document in the window: make room for the one at its start.
        const size_t need = walk::frame_at(p, available).length;
        if (!fill(r, need > want ? need : want * 2, &r.pending)) {
            return;
        }
    }
    if (n == 0) {
        r.finished = true;
        return;
    }
    r.average_size = static_cast<double>(at) / static_cast<double>(n);

    // Parts: the round's documents spread over the workers its size merits, no part longer
    // than a batch in rows or input.
    size_t workers = at / kMinBytesPerThread;
    workers = workers < 1                                ? 1
              : workers > static_cast<size_t>(r.threads) ? static_cast<size_t>(r.threads)
                                                         : workers;
    size_t rows = (n + workers - 1) / workers;
    if (rows > static_cast<size_t>(r.batch_size)) {
        rows = static_cast<size_t>(r.batch_size);
    }
    // A part that its bytes end holds, with the next part, more than the cap: such parts are
    // at most two per cap's worth of input, beyond those the rows end.
    Part* parts = new (std::nothrow) Part[(n + rows - 1) / rows + 2 * (at / kMaxBatchBytes) + 2];
    if (parts == nullptr) {
        set_error(&r.pending, ErrorKind::Memory, "out of memory");
        return;
    }
    size_t part_count = 0;
    for (size_t first = 0; first < n;) {
        size_t last = first + 1;
        while (last < n && last - first < rows) {
            const size_t document_end = last + 1 < n ? r.starts[last + 1] : at;
            if (document_end - r.starts[first] > kMaxBatchBytes) {
                break;
            }
            ++last;
        }
        parts[part_count].first = first;
        parts[part_count].count = static_cast<int64_t>(last - first);
        ++part_count;
        first = last;
    }
    Round round{&r, r.data + r.begin, n, at, parts, part_count};
    if (workers > part_count) {
        workers = part_count;
    }
    pthread_t threads[256];
    size_t started = 0;
    for (; started + 1 < workers && started < std::size(threads); ++started) {
        if (pthread_create(&threads[started], nullptr, worker_main, &round) != 0) {
            break;
        }
    }
    decode_parts(&round);
    for (size_t i = 0; i < started; ++i) {
        pthread_join(threads[i], nullptr);
    }
    // Batches in input order, up to the first that failed.
    size_t i = 0;
    for (; i < part_count && parts[i].ok; ++i) {
        if (!push_batch(r, &parts[i].array, parts[i].nulled)) {
            parts[i].array.release(&parts[i].array);
            set_error(&parts[i].error, ErrorKind::Memory, "out of memory");
            parts[i].ok = false;
            break;
        }
    }
    if (i < part_count) {
        clear_error(&r.pending, r.options.interpreter);
        move_error(&r.pending, &parts[i].error);
        for (size_t j = i + 1; j < part_count; ++j) {
            if (parts[j].ok) {
                parts[j].array.release(&parts[j].array);
            } else {
                clear_error(&parts[j].error, r.options.interpreter);
            }
        }
        r.finished = true;
    }
    delete[] parts;
    r.begin += at;
    r.offset += static_cast<int64_t>(at);
    r.document_index += static_cast<int64_t>(n);
    if (r.pending.kind != ErrorKind::None) {
        r.finished = true;
    }
}

// The readers whose lock the calling thread holds, innermost first: a file object's read()
// that reads or closes its own stream would otherwise wait for itself forever.
struct Holding {
    const Reader* reader;
    const Holding* outer;
};
thread_local const Holding* held = nullptr;

bool holds(const Reader& r) noexcept {
    for (const Holding* h = held; h != nullptr; h = h->outer) {
        if (h->reader == &r) {
            return true;
        }
    }
    return false;
}

[[gnu::cold]] bool reentered(Error* error) noexcept {
    set_error(error, ErrorKind::Closed,
              "the Arrow stream cannot be read or closed from within its own file's read()");
    return false;
}

// The next batch into `out` (released: the end), or false with `error` set. Any thread, with or
// without the interpreter lock.
bool next_batch(Reader& r, ArrowArray* out, Error* error) noexcept {
    out->release = nullptr;
    if (holds(r)) {
        return reentered(error);
    }
    WithoutInterpreter unlocked;
    pthread_mutex_lock(&r.lock);
    const Holding holding{&r, held};
    held = &holding;
    bool ok = true;
    while (r.queue_head == r.queue_length && !r.finished) {
        run_round(r);
        if (r.pending.kind != ErrorKind::None) {
            r.finished = true;
        }
    }
    if (r.queue_head < r.queue_length) {
        r.tally->count.fetch_add(r.queue_nulled[r.queue_head], std::memory_order_release);
        ArrowArrayMove(&r.queue[r.queue_head++], out);
    } else if (r.pending.kind != ErrorKind::None) {
        // The fault stays for any later call; the caller gets a copy of it.
        std::memcpy(error, &r.pending, sizeof *error);
        if (error->exception != nullptr) {
            WithInterpreter gil(r.options.interpreter);
            if (gil.attached()) {
                Py_INCREF(error->exception);
            } else {
                error->exception = nullptr; // the message stands without its cause
            }
        }
        ok = false;
    }
    held = holding.outer;
    pthread_mutex_unlock(&r.lock);
    return ok;
}

void destroy_reader(Reader* r) noexcept {
    for (size_t i = r->queue_head; i < r->queue_length; ++i) {
        r->queue[i].release(&r->queue[i]);
    }
    std::free(r->queue);
    std::free(r->queue_nulled);
    std::free(r->starts);
    std::free(r->window);
    if (r->schema.release != nullptr) {
        r->schema.release(&r->schema);
    }
    clear_column(&r->root);
    if (r->fd >= 0) {
        ::close(r->fd);
    }
    // After the interpreter has gone, what the source held goes with the process.
    if (Py_IsInitialized() &&
        (r->view_held || r->file != nullptr || r->options.extended_json != nullptr ||
         r->pending.exception != nullptr || r->last.exception != nullptr)) {
        WithInterpreter gil(r->options.interpreter);
        // Without a thread state what the source held stays: a leak, not a crash.
        if (gil.attached()) {
            if (r->view_held) {
                PyBuffer_Release(&r->view);
            }
            Py_CLEAR(r->file);
            Py_CLEAR(r->options.extended_json);
            Py_CLEAR(r->pending.exception);
            Py_CLEAR(r->last.exception);
        }
    }
    drop_tally(r->tally);
    pthread_mutex_destroy(&r->lock);
    delete r;
}

// Warns a consumer of the C stream, once, of the values that on_mismatch="null" nulled: the
// MismatchWarning of bson.arrow._read, under the stream's interpreter, from whichever thread
// reads. False when the warning was raised (warnings filtered to errors), with it in `error`;
// without an `error` to take it (at release), it is unraisable. Once the interpreter is
// finalizing no warning can be given safely: the count stays in `mismatches`.
bool warn_nulled(Reader& r, Error* error) noexcept {
    Tally& tally = *r.tally;
    const int64_t count = tally.count.load(std::memory_order_acquire);
    if (count == 0 || !Py_IsInitialized() || tally.told.exchange(true)) {
        return true;
    }
    WithInterpreter gil(r.options.interpreter);
    if (!gil.attached()) {
        return true;
    }
    Ref warn = Ref::steal(module_attribute("bson.arrow._read", "_warn_mismatches"));
    Ref done = Ref::steal(
        warn ? PyObject_CallFunction(warn.get(), "Ls", static_cast<long long>(count), tally.first)
             : nullptr);
    if (done) {
        return true;
    }
    if (error == nullptr) {
        PyErr_WriteUnraisable(nullptr);
        return true;
    }
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref message = Ref::steal(PyObject_Str(raised.get()));
    const char* text = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
    }
    set_error(error, ErrorKind::Python, "%s", text != nullptr ? text : "MismatchWarning");
    error->exception = raised.release();
    return false;
}

// The C stream's callbacks.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
    auto* r = static_cast<Reader*>(stream->private_data);
    return ArrowSchemaDeepCopy(&r->schema, out);
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
    auto* r = static_cast<Reader*>(stream->private_data);
    Error error;
    // At the end, the consumer is told of what was nulled, as iteration in Python is.
    if (next_batch(*r, out, &error) && (out->release != nullptr || warn_nulled(*r, &error))) {
        return 0;
    }
    const int code = error.kind == ErrorKind::Memory ? ENOMEM
                     : error.kind == ErrorKind::OS   ? EIO
                                                     : EINVAL;
    pthread_mutex_lock(&r->lock);
    clear_error(&r->last, r->options.interpreter);
    move_error(&r->last, &error);
    pthread_mutex_unlock(&r->lock);
    return code;
}

const char* stream_get_last_error(ArrowArrayStream* stream) noexcept {
    auto* r = static_cast<Reader*>(stream->private_data);
    return r->last.kind == ErrorKind::None ? nullptr : r->last.message;
}

// The consumer's release: one that stopped before the end is told of what was nulled.
void stream_release(ArrowArrayStream* stream) noexcept {
    if (stream->release == nullptr) {
        return;
    }
    auto* r = static_cast<Reader*>(stream->private_data);
    warn_nulled(*r, nullptr);
    destroy_reader(r);
    stream->release = nullptr;
}

void stream_capsule_destructor(PyObject* capsule) noexcept {
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    drop_tally(static_cast<Tally*>(PyCapsule_GetContext(capsule)));
    if (stream->release == stream_release) {
        // Never handed on: ArrowStream warns where it reads to the end.
        destroy_reader(static_cast<Reader*>(stream->private_data));
    } else if (stream->release != nullptr) {
        stream->release(stream);
    }
    std::free(stream);
}

void schema_capsule_destructor(PyObject* capsule) noexcept {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (schema == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (schema->release != nullptr) {
        schema->release(schema);
    }
    std::free(schema);
}

void array_capsule_destructor(PyObject* capsule) noexcept {
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
    if (array == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (array->release != nullptr) {
        array->release(array);
    }
    std::free(array);
}

ArrowArrayStream* stream_of(PyObject* capsule) noexcept {
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream != nullptr && stream->release == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the Arrow stream was handed on or closed");
        return nullptr;
    }
    if (stream != nullptr && stream->get_next != stream_get_next) {
        PyErr_SetString(PyExc_TypeError, "not a stream of bson.arrow");
        return nullptr;
    }
    return stream;
}

PyObject* schema_capsule(const ArrowSchema* schema) noexcept {
    auto* copy = static_cast<ArrowSchema*>(std::malloc(sizeof(ArrowSchema)));
    if (copy == nullptr) {
        return PyErr_NoMemory();
    }
    if (ArrowSchemaDeepCopy(schema, copy) != NANOARROW_OK) {
        std::free(copy);
        return PyErr_NoMemory();
    }
    PyObject* capsule = PyCapsule_New(copy, "arrow_schema", schema_capsule_destructor);
    if (capsule == nullptr) {
        copy->release(copy);
        std::free(copy);
    }
    return capsule;
}

// The whole documents at the start of [p, p + available), up to `most`: their count and end,
// and whether the length prefix after them is no document's (the decoding reports it).
struct Hop {
    int64_t count = 0;
    size_t end = 0;
    bool invalid = false;
};

Hop hop_documents(const uint8_t* p, size_t available, int64_t most) noexcept {
    Hop h;
    while (h.count < most) {
        const walk::DocumentFrame f = walk::frame_at(p + h.end, available - h.end);
        if (f.frame != walk::Frame::Whole) {
            h.invalid = f.frame == walk::Frame::BadSize;
            break;
        }
        h.end += f.length;
        ++h.count;
    }
    return h;
}

// Reads the source's first documents (up to `documents`) into the window for inference.
bool fill_for_inference(Reader& r, int64_t documents, Error* error) noexcept {
    size_t want = kMinWindow;
    for (;;) {
        if (!fill(r, want, error)) {
            return false;
        }
        const uint8_t* p = r.data + r.begin;
        const size_t available = r.end - r.begin;
        const Hop h = hop_documents(p, available, documents);
        if (h.count > 0) {
            r.average_size = static_cast<double>(h.end) / static_cast<double>(h.count);
        }
        if (h.count >= documents || h.invalid || r.eof || r.kind == SourceKind::Memory ||
            want >= kMaxBatchBytes) {
            return true;
        }
        const size_t need = h.end + walk::frame_at(p + h.end, available - h.end).length;
        want = need > 2 * want ? need : 2 * want;
    }
}

// A file descriptor closed with its scope unless released.
class OwnedFd {
  public:
    OwnedFd() noexcept = default;
    ~OwnedFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// An unlinked temporary file, made where the tempfile module makes them (so TMPDIR and
// tempfile.tempdir count); -1 with the exception set.
int make_spool() noexcept {
    Ref tempfile = Ref::steal(PyImport_ImportModule("tempfile"));
    Ref file = Ref::steal(tempfile ? PyObject_CallMethod(tempfile.get(), "TemporaryFile", nullptr)
                                   : nullptr);
    if (!file) {
        return -1;
    }
    const int own = PyObject_AsFileDescriptor(file.get());
    const int fd = own < 0 ? -1 : ::fcntl(own, F_DUPFD_CLOEXEC, 0);
    if (own >= 0 && fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
    }
    Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
    if (fd >= 0 && !closed) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all of [p, p + n) to the spool, without the interpreter lock.
bool spool_write(int fd, const uint8_t* p, size_t n, Error* error) noexcept {
    WithoutInterpreter unlocked;
    while (n > 0) {
        const ssize_t written = ::write(fd, p, n);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return os_error(error, written < 0 ? errno : EIO,
                            "cannot keep the BSON input in a temporary file");
        }
        p += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

// Whether a file object says it can seek: 1, 0 (also when it has no seekable()), or -1 with the
// exception set.
int file_seekable(PyObject* file) noexcept {
    Ref name = Ref::steal(PyUnicode_InternFromString("seekable"));
    if (!name) {
        return -1;
    }
    PyObject* method_obj;
    if (PyObject_GetOptionalAttr(file, name.get(), &method_obj) <= 0) {
        return PyErr_Occurred() ? -1 : 0;
    }
    Ref method = Ref::steal(method_obj);
    Ref answer = Ref::steal(PyObject_CallNoArgs(method.get()));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// Infers the schema from every document of the source, read through once, a window at a time,
// so that a path costs no more memory than a stream of it. The reading then starts again where
// this one did: a buffer and a seekable file from where they were, any other file (a pipe, a
// device, a file object that cannot seek) from an unlinked temporary file that kept what this
// pass read, when `keep` (without it, what was read is gone, as a pipe's data is). Called with
// the interpreter lock, which it releases while it waits for input or infers; false with the
// exception set.
bool infer_whole(Reader& r, bool keep) noexcept {
    enum class Again : uint8_t { Nothing, Memory, Seek, Spool };
    Again again = Again::Nothing;
    off_t start = 0;
    Ref position;
    if (r.kind == SourceKind::Memory) {
        again = Again::Memory;
    } else if (r.kind == SourceKind::File) {
        struct stat info;
        if (::fstat(r.fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) &&
            (start = ::lseek(r.fd, 0, SEEK_CUR)) >= 0) {
            again = Again::Seek;
        }
    } else {
        const int seekable = file_seekable(r.file);
        if (seekable < 0) {
            return false;
        }
        if (seekable == 1) {
            position = Ref::steal(PyObject_CallMethod(r.file, "tell", nullptr));
            if (!position) {
                return false;
            }
            again = Again::Seek;
        }
    }
    OwnedFd spool;
    if (again == Again::Nothing && keep) {
        spool.reset(make_spool());
        if (spool.get() < 0) {
            return false;
        }
        again = Again::Spool;
    }
    r.root.kind = ColumnKind::Struct; // also the schema of no documents
    const uint64_t remaining = r.remaining;
    uint64_t total = 0; // of the whole documents
    int64_t count = 0;
    Error error;
    size_t want = kMinWindow;
    for (;;) {
        if (!fill(r, want, &error)) {
            raise_error(&error);
            return false;
        }
        const uint8_t* p = r.data + r.begin;
        const size_t available = r.end - r.begin;
        const Hop h = hop_documents(p, available, INT64_MAX);
        // Past the whole documents, a bad size, or at the end any bytes, is malformed.
        const bool last = h.invalid || r.eof;
        bool inferred = true;
        Malformed malformed;
        if (h.count > 0 || last) {
            WithoutInterpreter unlocked;
            inferred = infer_documents(&r.root, p, available, last ? INT64_MAX : h.count, r.eof,
                                       &malformed);
        }
        if (!inferred) {
            PyErr_NoMemory();
            return false;
        }
        if (malformed.why != nullptr) {
            return raise_malformed(r, malformed, count, total);
        }
        if (spool.get() >= 0 && !spool_write(spool.get(), p, h.end, &error)) {
            raise_error(&error);
            return false;
        }
        total += h.end;
        count += h.count;
        r.begin += h.end;
        if (h.invalid || r.eof) {
            break; // what is left is no whole document: the decoding reports it
        }
        // The next document whole in the window, and a window's worth at least.
        const size_t need = walk::frame_at(p + h.end, available - h.end).length;
        want = need > kMinWindow ? need : kMinWindow;
    }
    if (count > 0) {
        r.average_size = static_cast<double>(total) / static_cast<double>(count);
    }
    switch (again) {
    case Again::Nothing:
        return true;
    case Again::Memory:
        r.begin = 0;
        return true;
    case Again::Seek:
        if (r.kind == SourceKind::File) {
            if (::lseek(r.fd, start, SEEK_SET) < 0) {
                PyErr_SetFromErrno(PyExc_OSError);
                return false;
            }
        } else {
            // A file that says it went back and did not would be read from elsewhere.
            Ref done = Ref::steal(PyObject_CallMethod(r.file, "seek", "O", position.get()));
            Ref now = Ref::steal(done ? PyObject_CallMethod(r.file, "tell", nullptr) : nullptr);
            const int back = now ? PyObject_RichCompareBool(now.get(), position.get(), Py_EQ) : -1;
            if (back == 0) {
                PyErr_SetString(PyExc_OSError,
                                "the file did not seek back to where it was for the reading");
            }
            if (back != 1) {
                return false;
            }
        }
        r.remaining = remaining;
        break;
    case Again::Spool: {
        const size_t rest = r.end - r.begin;
        if (!spool_write(spool.get(), r.data + r.begin, rest, &error)) {
            raise_error(&error);
            return false;
        }
        if (::lseek(spool.get(), 0, SEEK_SET) < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        if (r.kind == SourceKind::File) {
            ::close(r.fd);
        } else {
            Py_CLEAR(r.file);
        }
        r.kind = SourceKind::File;
        r.fd = spool.release();
        r.remaining = total + rest;
        break;
    }
    }
    r.begin = r.end = 0;
    r.data = r.window;
    r.eof = false;
    return true;
}

// Infers the reader's schema from the source's first `documents` documents (-1: all of them,
// see infer_whole); false with the exception set.
bool infer_source(Reader& r, long long documents, bool keep) noexcept {
    if (documents < 0) {
        return infer_whole(r, keep);
    }
    Error error;
    if (!fill_for_inference(r, documents, &error)) {
        raise_error(&error);
        return false;
    }
    bool inferred;
    Malformed malformed;
    {
        WithoutInterpreter unlocked;
        inferred = infer_documents(&r.root, r.data + r.begin, r.end - r.begin, documents,
                                   r.eof || r.kind == SourceKind::Memory, &malformed);
    }
    if (!inferred) {
        PyErr_NoMemory();
        return false;
    }
    return malformed.why == nullptr || raise_malformed(r, malformed, 0, 0);
}

// Whether [offset, offset + length) (length < 0: to the end) lies within a source of `size`
// bytes; false with the exception set.
bool within(long long offset, long long length, uint64_t size) noexcept {
    const auto start = static_cast<uint64_t>(offset);
    if (start > size || (length >= 0 && static_cast<uint64_t>(length) > size - start)) {
        PyErr_SetString(PyExc_ValueError, "offset and length must lie within the source");
        return false;
    }
    return true;
}

// Opens `source` of `kind` (0 a buffer, 1 a path, 2 a file object) for the reader, its range
// [offset, offset + length) (length < 0: to the end) checked where the source has a size; false
// with the exception set. The reader's interpreter is set.
bool open_source(Reader& r, PyObject* source, int kind, long long offset,
                 long long length) noexcept {
    if (length >= 0) {
        r.remaining = static_cast<uint64_t>(length);
        r.ranged = true;
    }
    r.kind = static_cast<SourceKind>(kind);
    if (r.kind == SourceKind::Memory) {
        if (PyObject_GetBuffer(source, &r.view, PyBUF_SIMPLE) < 0) {
            return false;
        }
        r.view_held = true;
        const auto size = static_cast<uint64_t>(r.view.len);
        if (!within(offset, length, size)) {
            return false;
        }
        r.data = static_cast<const uint8_t*>(r.view.buf) + offset;
        r.end = static_cast<size_t>(length >= 0 ? static_cast<uint64_t>(length)
                                                : size - static_cast<uint64_t>(offset));
        r.eof = true;
        return true;
    }
    if (r.kind == SourceKind::PyFile) {
        r.file = Py_NewRef(source);
        return true;
    }
    // A path with a NUL in it would name the file before the NUL: refused, as open() does.
    PyObject* path_obj;
    if (!PyUnicode_FSConverter(source, &path_obj)) {
        return false;
    }
    Ref path = Ref::steal(path_obj);
    PyObject* raised = nullptr;
    {
        // A FIFO's open waits for its writer.
        WithoutInterpreter unlocked;
        while ((r.fd = ::open(PyBytes_AS_STRING(path.get()), O_RDONLY | O_CLOEXEC)) < 0 &&
               errno == EINTR && (raised = signal_raised(r.options.interpreter)) == nullptr) {
        }
    }
    if (raised != nullptr) {
        PyErr_SetRaisedException(raised);
        return false;
    }
    if (r.fd < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.get());
        return false;
    }
    // A regular file's range is checked as a buffer's is; other files have no size.
    struct stat info;
    if (::fstat(r.fd, &info) == 0 && S_ISREG(info.st_mode) &&
        !within(offset, length, static_cast<uint64_t>(info.st_size))) {
        return false;
    }
    if (offset > 0 && ::lseek(r.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        if (errno == ESPIPE) {
            // Read and dropped up to the offset, a pipe's bytes would be gone for whoever
            // reads it next: a range is of a file that has offsets.
            PyErr_Format(PyExc_ValueError,
                         "%R is a pipe, which cannot start at an offset: read it from the start",
                         path.get());
        } else {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.get());
        }
        return false;
    }
    return true;
}

} // namespace

PyObject* _quern_arrow_open(PyObject*, PyObject* args) noexcept {
    PyObject* source;
    int kind;
    PyObject* schema_capsule_obj;
    int threads;
    long long batch_size;
    long long infer;
    int mismatch_null;
    long long offset;
    long long length;
    PyObject* extended_json;
    int unexpected_error;
    if (!PyArg_ParseTuple(args, "OiOiLLpLLOp:_arrow_open", &source, &kind, &schema_capsule_obj,
                          &threads, &batch_size, &infer, &mismatch_null, &offset, &length,
                          &extended_json, &unexpected_error)) {
        return nullptr;
    }
    const char* bad = threads < 1            ? "threads must be at least 1"
                      : batch_size < 1       ? "batch_size must be at least 1"
                      : infer < -1           ? "infer_documents must be at least 0, or -1 for all"
                      : offset < 0           ? "offset must be at least 0"
                      : kind < 0 || kind > 2 ? "kind must be 0 (a buffer), 1 (a path) or 2 (a file)"
                                             : nullptr;
    if (bad != nullptr) {
        PyErr_SetString(PyExc_ValueError, bad);
        return nullptr;
    }
    auto* r = new (std::nothrow) Reader;
    if (r == nullptr) {
        return PyErr_NoMemory();
    }
    r->tally = new (std::nothrow) Tally;
    if (r->tally == nullptr) {
        destroy_reader(r);
        return PyErr_NoMemory();
    }
    r->threads = threads > 256 ? 256 : threads;
    // More rows than this per batch would only overflow the round's arithmetic.
    r->batch_size = batch_size > (int64_t{1} << 30) ? int64_t{1} << 30 : batch_size;
    r->offset = static_cast<int64_t>(offset);
    r->options.mismatch_null = mismatch_null != 0;
    r->options.unexpected_error = unexpected_error != 0;
    r->options.interpreter = PyInterpreterState_Get();
    r->options.extended_json = Py_NewRef(extended_json);
    if (!open_source(*r, source, kind, offset, length)) {
        destroy_reader(r);
        return nullptr;
    }
    // The schema: the user's, or inferred from the first documents (infer < 0: all of them).
    if (schema_capsule_obj != Py_None) {
        auto* given =
            static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_capsule_obj, "arrow_schema"));
        if (given == nullptr || !import_schema(given, &r->root)) {
            destroy_reader(r);
            return nullptr;
        }
    } else if (!infer_source(*r, infer, true)) {
        destroy_reader(r);
        return nullptr;
    }
    if (export_schema(r->root, &r->schema) != NANOARROW_OK) {
        destroy_reader(r);
        return PyErr_NoMemory();
    }
    r->options.root = &r->root;
    r->options.schema = &r->schema;

    auto* stream = static_cast<ArrowArrayStream*>(std::malloc(sizeof(ArrowArrayStream)));
    if (stream == nullptr) {
        destroy_reader(r);
        return PyErr_NoMemory();
    }
    stream->get_schema = stream_get_schema;
    stream->get_next = stream_get_next;
    stream->get_last_error = stream_get_last_error;
    stream->release = stream_release;
    stream->private_data = r;
    PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", stream_capsule_destructor);
    if (capsule == nullptr) {
        destroy_reader(r);
        std::free(stream);
        return nullptr;
    }
    r->tally->holders.fetch_add(1, std::memory_order_relaxed);
    if (PyCapsule_SetContext(capsule, r->tally) < 0) {
        r->tally->holders.fetch_sub(1, std::memory_order_relaxed);
        Py_DECREF(capsule);
        return nullptr;
    }
    return capsule;
}

PyObject* _quern_arrow_next(PyObject*, PyObject* capsule) noexcept {
    ArrowArrayStream* stream = stream_of(capsule);
    if (stream == nullptr) {
        return nullptr;
    }
    auto* array = static_cast<ArrowArray*>(std::malloc(sizeof(ArrowArray)));
    if (array == nullptr) {
        return PyErr_NoMemory();
    }
    Error error;
    if (!next_batch(*static_cast<Reader*>(stream->private_data), array, &error)) {
        std::free(array);
        return raise_error(&error);
    }
    if (array->release == nullptr) {
        std::free(array);
        Py_RETURN_NONE;
    }
    PyObject* result = PyCapsule_New(array, "arrow_array", array_capsule_destructor);
    if (result == nullptr) {
        array->release(array);
        std::free(array);
    }
    return result;
}

PyObject* _quern_arrow_infer(PyObject*, PyObject* args) noexcept {
    PyObject* source;
    int kind;
    long long documents;
    if (!PyArg_ParseTuple(args, "OiL:_arrow_infer", &source, &kind, &documents)) {
        return nullptr;
    }
    if (documents < -1 || kind < 0 || kind > 2) {
        PyErr_SetString(PyExc_ValueError, "documents must be -1 or more, kind 0, 1 or 2");
        return nullptr;
    }
    auto* r = new (std::nothrow) Reader;
    if (r == nullptr) {
        return PyErr_NoMemory();
    }
    r->options.interpreter = PyInterpreterState_Get();
    // Only the schema is wanted: a source that cannot seek is not kept for a reading.
    PyObject* result = nullptr;
    if (open_source(*r, source, kind, 0, -1) && infer_source(*r, documents, false)) {
        ArrowSchema schema;
        if (export_schema(r->root, &schema) != NANOARROW_OK) {
            PyErr_NoMemory();
        } else {
            result = schema_capsule(&schema);
            schema.release(&schema);
        }
    }
    destroy_reader(r);
    return result;
}

PyObject* _quern_arrow_schema(PyObject*, PyObject* capsule) noexcept {
    // A schema capsule (what _arrow_infer gives) is copied, for a consumer to take.
    if (PyCapsule_IsValid(capsule, "arrow_schema")) {
        auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
        if (schema->release == nullptr) {
            PyErr_SetString(PyExc_ValueError, "the schema was moved out of its capsule");
            return nullptr;
        }
        return schema_capsule(schema);
    }
    ArrowArrayStream* stream = stream_of(capsule);
    return stream == nullptr ? nullptr
                             : schema_capsule(&static_cast<Reader*>(stream->private_data)->schema);
}

PyObject* _quern_arrow_mismatches(PyObject*, PyObject* capsule) noexcept {
    // Read from the tally, which outlives a stream handed on and released.
    if (PyCapsule_GetPointer(capsule, "arrow_array_stream") == nullptr) {
        return nullptr;
    }
    const auto* tally = static_cast<const Tally*>(PyCapsule_GetContext(capsule));
    if (tally == nullptr) {
        PyErr_SetString(PyExc_TypeError, "not a stream of bson.arrow");
        return nullptr;
    }
    const int64_t count = tally->count.load(std::memory_order_acquire);
    return Py_BuildValue("(Lz)", static_cast<long long>(count), count > 0 ? tally->first : nullptr);
}

PyObject* _quern_arrow_close(PyObject*, PyObject* capsule) noexcept {
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream == nullptr) {
        return nullptr;
    }
    if (stream->release != stream_release) {
        Py_RETURN_NONE; // handed on: its consumer releases it
    }
    // Another thread may be reading: the source goes once its batch is done, and the reader
    // itself stays until the capsule does, refusing to read on.
    Reader& r = *static_cast<Reader*>(stream->private_data);
    if (holds(r)) {
        Error error;
        reentered(&error);
        return raise_error(&error);
    }
    {
        WithoutInterpreter unlocked;
        pthread_mutex_lock(&r.lock);
        if (r.fd >= 0) {
            ::close(r.fd);
            r.fd = -1;
        }
        std::free(r.window);
        r.window = nullptr;
        r.data = nullptr;
        r.begin = r.end = r.capacity = 0;
        for (size_t i = r.queue_head; i < r.queue_length; ++i) {
            r.queue[i].release(&r.queue[i]);
        }
        r.queue_head = r.queue_length = 0;
        clear_error(&r.pending, r.options.interpreter);
        set_error(&r.pending, ErrorKind::Closed, "the Arrow stream was closed");
        r.finished = true;
        pthread_mutex_unlock(&r.lock);
    }
    if (r.view_held) {
        r.view_held = false;
        PyBuffer_Release(&r.view);
    }
    Py_CLEAR(r.file);
    Py_RETURN_NONE;
}

} // namespace quern::arrow
