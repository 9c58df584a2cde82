// The interpreter lock around the Arrow code's work, in scoped guards: released for pure C over
// buffers (WithoutInterpreter), taken back for a few steps inside such a scope (Reacquired), and
// taken by a thread that may or may not hold it, under the interpreter that opened a stream
// (WithInterpreter). Every release and acquire of the lock under src/arrow/ is one of these.
#pragma once

#include <Python.h>

#include "cpython/compat.h"

#include <cstdint>

namespace quern::arrow {

// The lock released for the scope, when the calling thread holds it.
class WithoutInterpreter {
  public:
    WithoutInterpreter() noexcept
        : saved_(PyThreadState_GetUnchecked() != nullptr ? PyEval_SaveThread() : nullptr) {}
    ~WithoutInterpreter() {
        if (saved_ != nullptr) {
            PyEval_RestoreThread(saved_);
        }
    }
    WithoutInterpreter(const WithoutInterpreter&) = delete;
    WithoutInterpreter& operator=(const WithoutInterpreter&) = delete;

  private:
    friend class Reacquired;
    PyThreadState* saved_;
};

// The lock taken back for the scope by the thread that released it in `released` (when that is
// null, or the thread did not hold the lock, nothing happens), and released again at its end.
class Reacquired {
  public:
    explicit Reacquired(WithoutInterpreter* released) noexcept
        : released_(released != nullptr && released->saved_ != nullptr ? released : nullptr) {
        if (released_ != nullptr) {
            PyEval_RestoreThread(released_->saved_);
        }
    }
    ~Reacquired() {
        if (released_ != nullptr) {
            released_->saved_ = PyEval_SaveThread();
        }
    }
    Reacquired(const Reacquired&) = delete;
    Reacquired& operator=(const Reacquired&) = delete;

  private:
    WithoutInterpreter* released_;
};

// The lock, taken for a few steps by a thread that may or may not hold it, under a thread state
// of the interpreter that opened the stream: the main one's through the thread's own state, a
// sub-interpreter's through one made for the scope, since a thread's own state belongs to the
// main interpreter and would run the source's Python there.
class WithInterpreter {
  public:
    explicit WithInterpreter(PyInterpreterState* interpreter) noexcept {
        if (interpreter == PyInterpreterState_Main()) {
            state_ = PyGILState_Ensure();
            mode_ = Mode::GilState;
            return;
        }
        PyThreadState* current = PyThreadState_GetUnchecked();
        if (current != nullptr && PyThreadState_GetInterpreter(current) == interpreter) {
            return;
        }
        if (current != nullptr) {
            saved_ = PyEval_SaveThread();
        }
        made_ = PyThreadState_New(interpreter);
        if (made_ != nullptr) {
            PyEval_RestoreThread(made_);
            mode_ = Mode::Made;
        } else if (saved_ != nullptr) {
            PyEval_RestoreThread(saved_);
            saved_ = nullptr;
            mode_ = Mode::Failed;
        } else {
            mode_ = Mode::Failed;
        }
    }
    ~WithInterpreter() {
        if (mode_ == Mode::GilState) {
            PyGILState_Release(state_);
        } else if (mode_ == Mode::Made) {
            PyThreadState_Clear(made_);
            PyThreadState_DeleteCurrent();
            if (saved_ != nullptr) {
                PyEval_RestoreThread(saved_);
            }
        }
    }
    // False when no thread state could be made: nothing of Python may run.
    bool attached() const noexcept { return mode_ != Mode::Failed; }
    WithInterpreter(const WithInterpreter&) = delete;
    WithInterpreter& operator=(const WithInterpreter&) = delete;

  private:
    enum class Mode : uint8_t { Held, GilState, Made, Failed };
    Mode mode_ = Mode::Held;
    PyGILState_STATE state_{};
    PyThreadState* saved_ = nullptr;
    PyThreadState* made_ = nullptr;
};

} // namespace quern::arrow
