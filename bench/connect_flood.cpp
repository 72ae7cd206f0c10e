// A flood of connections for a Modbus TCP server on 127.0.0.1: opens BATCH connections from
// 127.0.0.2 at once, closes them, rests a millisecond (so that the flood measures the server,
// not how the CPUs are shared) and starts again, for SECONDS. Prints the connections opened.
//   bench_connect_flood PORT BATCH SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_connect_flood PORT BATCH SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]), batch = std::atoi(argv[2]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[3]));
  sockaddr_in server{}, source{};
  server.sin_family = source.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
  long opened = 0;
  std::vector<int> open;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < batch; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      const int on = 1;  // the port is chosen at connect, so TIME_WAIT does not use them up
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
          connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0)
        ++opened;
      open.push_back(fd);
    }
    for (int fd : open) close(fd);
    open.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("%ld\n", opened);
  return 0;
}
