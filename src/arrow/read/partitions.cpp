// Byte ranges of a BSON file on document boundaries, for readers that take a file in parts: one
// hop from each length prefix to the next, through a window of the file, without the interpreter
// lock.
#include "arrow/read/stream.h"

#include "arrow/bson_walk.h"
#include "arrow/errors.h"
#include "arrow/interpreter_lock.h"
#include "base/bson_layout.h"
#include "base/pyref.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quern::arrow {

using layout::kMinDocumentSize;

PyObject* _quern_arrow_partitions(PyObject*, PyObject* args) noexcept {
    PyObject* path_obj;
    Py_ssize_t parts;
    if (!PyArg_ParseTuple(args, "O&n:_arrow_partitions", PyUnicode_FSConverter, &path_obj,
                          &parts)) {
        return nullptr;
    }
    Ref path = Ref::steal(path_obj);
    if (parts < 1) {
        PyErr_SetString(PyExc_ValueError, "parts must be at least 1");
        return nullptr;
    }
    // Without blocking: a FIFO would wait for a writer before it could be refused.
    int fd;
    {
        WithoutInterpreter unlocked;
        fd = ::open(PyBytes_AS_STRING(path.get()), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0) {
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.get());
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.get());
    }
    // A pipe's or device's size is no size: its ranges would be none, whatever it holds.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        Ref type = Ref::steal(module_attribute("io", "UnsupportedOperation"));
        if (type) {
            PyErr_Format(type.get(), "partitions needs a regular file, which %R is not",
                         path.get());
        }
        return nullptr;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    // No more ranges than documents can fit: beyond that every boundary is a cut anyway, and
    // a huge count would overflow the size of the cuts.
    if (static_cast<uint64_t>(parts) > size / kMinDocumentSize + 1) {
        parts = static_cast<Py_ssize_t>(size / kMinDocumentSize + 1);
    }
    auto* cuts =
        static_cast<uint64_t*>(std::malloc((static_cast<size_t>(parts) + 1) * sizeof(uint64_t)));
    constexpr size_t kWindow = size_t{1} << 20;
    auto* window = static_cast<uint8_t*>(std::malloc(kWindow));
    if (cuts == nullptr || window == nullptr) {
        std::free(cuts);
        std::free(window);
        ::close(fd);
        return PyErr_NoMemory();
    }
    // Hops from one length prefix to the next, through a window of the file, cutting at the
    // first boundary past each share of the size.
    size_t cut_count = 0;
    cuts[cut_count++] = 0;
    uint64_t at = 0;
    uint64_t window_start = 0;
    size_t window_length = 0;
    int64_t index = 0;
    const char* why = nullptr;
    int read_errno = 0;
    {
        WithoutInterpreter unlocked;
        while (at < size) {
            if (at < window_start || at + 4 > window_start + window_length) {
                ssize_t n;
                do {
                    n = ::pread(fd, window, kWindow, static_cast<off_t>(at));
                } while (n < 0 && errno == EINTR);
                if (n < 0) {
                    read_errno = errno;
                    break;
                }
                window_start = at;
                window_length = static_cast<size_t>(n);
                if (window_length < 4) {
                    why = walk::frame_message(walk::Frame::NoPrefix);
                    break;
                }
            }
            // The prefix is in the window; the document must be within the file.
            const walk::DocumentFrame f = walk::frame_at(window + (at - window_start), size - at);
            if (f.frame != walk::Frame::Whole) {
                why = walk::frame_message(f.frame);
                break;
            }
            at += f.length;
            ++index;
            const uint64_t share =
                size / static_cast<uint64_t>(parts) * cut_count +
                size % static_cast<uint64_t>(parts) * cut_count / static_cast<uint64_t>(parts);
            if (at >= share && at < size && cut_count < static_cast<size_t>(parts)) {
                cuts[cut_count++] = at;
            }
        }
    }
    ::close(fd);
    std::free(window);
    if (read_errno != 0 || why != nullptr) {
        std::free(cuts);
        if (read_errno != 0) {
            errno = read_errno;
            return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.get());
        }
        Ref type = Ref::steal(module_attribute("bson.errors", "InvalidBSON"));
        if (type) {
            PyErr_Format(type.get(), "invalid BSON in document %lld at byte %llu: %s",
                         static_cast<long long>(index), static_cast<unsigned long long>(at), why);
        }
        return nullptr;
    }
    cuts[cut_count] = size;
    Ref result = Ref::steal(PyList_New(0));
    for (size_t i = 0; result && i < cut_count && size > 0; ++i) {
        Ref item =
            Ref::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(cuts[i]),
                                     static_cast<unsigned long long>(cuts[i + 1] - cuts[i])));
        if (!item || PyList_Append(result.get(), item.get()) < 0) {
            result.reset();
        }
    }
    std::free(cuts);
    return result.release();
}

} // namespace quern::arrow
