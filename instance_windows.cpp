// One copy per user session, found through a named mutex; a hidden window of a class of its
// own is where a second start and the installer reach it (the main window's title is not
// unique: a folder named "Korrin Client" shows the same title in Explorer).
#include <windows.h>

#include <chrono>
#include <thread>

#include "instance.h"

namespace {

constexpr const wchar_t* MutexName = L"Local\\KorrinClient-Instance";
constexpr const wchar_t* WindowClass = L"KorrinClientInstance";
constexpr UINT ShowMessage = WM_APP + 1;

class SessionInstance final : public Instance {
  public:
    explicit SessionInstance(HANDLE mutex) : mutex_(mutex) {}
    ~SessionInstance() override {
        if (window_) DestroyWindow(window_);
        if (mutex_) CloseHandle(mutex_);
    }

    void listen(std::function<void()> show, std::function<void()> close) override {
        show_ = std::move(show);
        close_ = std::move(close);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = receive;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = WindowClass;
        RegisterClassW(&windowClass);
        // Never shown; a top-level window, so that FindWindow finds it.
        window_ = CreateWindowExW(0, WindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  windowClass.hInstance, nullptr);
        if (window_) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }

  private:
    // Runs on the UI thread, from the toolkit's message loop.
    static LRESULT CALLBACK receive(HWND window, UINT message, WPARAM w, LPARAM l) {
        auto* self = reinterpret_cast<SessionInstance*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == ShowMessage) {
            self->show_();
            return 0;
        }
        if (self && message == WM_CLOSE) {
            self->close_();
            return 0;
        }
        return DefWindowProcW(window, message, w, l);
    }

    HANDLE mutex_;
    HWND window_ = nullptr;
    std::function<void()> show_, close_;
};

// Asks the running copy to show its window. It may still be starting, so its window is
// waited for a little.
void showRunning() {
    for (int tries = 0; tries < 40; ++tries) {
        if (HWND running = FindWindowW(WindowClass, nullptr)) {
            DWORD process = 0;
            GetWindowThreadProcessId(running, &process);
            // This start came from the user, so it may hand the foreground on.
            AllowSetForegroundWindow(process);
            PostMessageW(running, ShowMessage, 0, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

std::unique_ptr<Instance> claimInstance() {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, MutexName);
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        showRunning();
        return nullptr;
    }
    // Without the mutex there is nothing to share: run all the same.
    return std::make_unique<SessionInstance>(mutex);
}
