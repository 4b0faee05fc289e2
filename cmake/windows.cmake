# The 32-bit Windows program: one static executable that imports only system DLLs. Qt,
# OpenSSL and zlib come from the static prefix of scripts/windows/deps (the toolchain file
# points the searches there); Boost, spdlog, fmt and nlohmann-json are used header-only from the
# host's Debian packages, through a folder that holds only them.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# Large-address-aware: on 64-bit Windows the 32-bit program gets 4 GiB of address space, not 2,
# room for more connection threads. No link time in the header: the build is reproducible.
add_link_options(-static $<$<CONFIG:Release>:-s> -Wl,--large-address-aware -Wl,--no-insert-timestamp)

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(library boost spdlog fmt nlohmann)
  file(CREATE_LINK /usr/include/${library} ${host_headers}/${library} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${host_headers})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog SYSTEM INTERFACE ${host_headers})
# Wide file names: the log file's folder is the user's, whatever characters its name holds.
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY
                           SPDLOG_WCHAR_FILENAMES)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})

find_package(Threads REQUIRED)
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
find_package(ZLIB REQUIRED)

find_package(Qt5 5.15 COMPONENTS Widgets Svg REQUIRED)
set(QT Qt5)

set(KORRIN_DISCOVERY pkg/networking/interfaces_windows.cpp)
set(KORRIN_DISCOVERY_LIBS iphlpapi ws2_32)
set(KORRIN_LOG_SINK pkg/logging/sink_windows.cpp)
set(KORRIN_LOG_SINK_LIBS shell32 ole32)
set(KORRIN_DESCRIPTORS pkg/connections/descriptors_windows.cpp)
set(KORRIN_THREADS pkg/connections/threads_windows.cpp pkg/connections/heap_windows.cpp
  pkg/connections/listener_wait_windows.cpp)
set(KORRIN_SOCKET pkg/networking/socket_windows.cpp)
set(KORRIN_FILE_STAMP pkg/networking/file_stamp_windows.cpp)
set(KORRIN_INSTANCE instance_windows.cpp)
set(KORRIN_SAVE_DIALOG save_dialog_windows.cpp)
set(KORRIN_SHELL_LIBS comdlg32)
set(KORRIN_ORIGIN_POLICY pkg/server/origin_policy_windows.cpp)
