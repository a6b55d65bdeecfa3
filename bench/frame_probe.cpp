// Preloaded into a program under the bench's virtual display: notes each time the program puts a
// window-sized image on the display (a frame presented). Qt's xcb backing store presents through
// one of these calls; small images (cursors, icons, a spinner's own repaint) are not frames. Each
// frame's time (CLOCK_MONOTONIC, nanoseconds) and size in pixels are appended as a line to the
// file named by $KIVO_BENCH_FRAME_FILE: the first line is the first frame, the last one before
// the program goes quiet is its settled window.

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Cookie {
  unsigned int sequence;
};

// A window of the bench is 440x760; anything from a quarter of that counts as a frame.
constexpr long kFramePixels = 220L * 380L;

void note(long pixels) {
  if (pixels < kFramePixels) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* path = std::getenv("KIVO_BENCH_FRAME_FILE");
  if (!path) return;
  // One write of a whole line: the reader never sees half of one.
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[64];
  const int length =
      std::snprintf(text, sizeof text, "%lld %ld\n",
                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, pixels);
  if (length > 0) (void)!write(fd, text, size_t(length));
  close(fd);
}

// The real function: the next definition in the global scope, or, when the library came in
// through the platform plug-in (loaded locally), from that library itself.
template <typename F>
F next(const char* library, const char* name) {
  if (void* symbol = dlsym(RTLD_NEXT, name)) return reinterpret_cast<F>(symbol);
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) handle = dlopen(library, RTLD_NOW);
  return reinterpret_cast<F>(handle ? dlsym(handle, name) : nullptr);
}

}  // namespace

extern "C" {

using ShmPutImage = Cookie (*)(void*, uint32_t, uint32_t, uint16_t, uint16_t, uint16_t, uint16_t,
                               uint16_t, uint16_t, int16_t, int16_t, uint8_t, uint8_t, uint8_t,
                               uint32_t, uint32_t);
using PutImage = Cookie (*)(void*, uint8_t, uint32_t, uint32_t, uint16_t, uint16_t, int16_t,
                            int16_t, uint8_t, uint8_t, uint32_t, const uint8_t*);
using CopyArea = Cookie (*)(void*, uint32_t, uint32_t, uint32_t, int16_t, int16_t, int16_t, int16_t,
                            uint16_t, uint16_t);

Cookie xcb_shm_put_image(void* c, uint32_t drawable, uint32_t gc, uint16_t total_width,
                         uint16_t total_height, uint16_t src_x, uint16_t src_y, uint16_t src_width,
                         uint16_t src_height, int16_t dst_x, int16_t dst_y, uint8_t depth,
                         uint8_t format, uint8_t send_event, uint32_t shmseg, uint32_t offset) {
  static const ShmPutImage real = next<ShmPutImage>("libxcb-shm.so.0", "xcb_shm_put_image");
  const Cookie cookie = real(c, drawable, gc, total_width, total_height, src_x, src_y, src_width,
                             src_height, dst_x, dst_y, depth, format, send_event, shmseg, offset);
  note(long(src_width) * src_height);
  return cookie;
}

Cookie xcb_put_image(void* c, uint8_t format, uint32_t drawable, uint32_t gc, uint16_t width,
                     uint16_t height, int16_t dst_x, int16_t dst_y, uint8_t left_pad, uint8_t depth,
                     uint32_t data_len, const uint8_t* data) {
  static const PutImage real = next<PutImage>("libxcb.so.1", "xcb_put_image");
  const Cookie cookie =
      real(c, format, drawable, gc, width, height, dst_x, dst_y, left_pad, depth, data_len, data);
  note(long(width) * height);
  return cookie;
}

Cookie xcb_copy_area(void* c, uint32_t src, uint32_t dst, uint32_t gc, int16_t src_x, int16_t src_y,
                     int16_t dst_x, int16_t dst_y, uint16_t width, uint16_t height) {
  static const CopyArea real = next<CopyArea>("libxcb.so.1", "xcb_copy_area");
  const Cookie cookie = real(c, src, dst, gc, src_x, src_y, dst_x, dst_y, width, height);
  note(long(width) * height);
  return cookie;
}
}
