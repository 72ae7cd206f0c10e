// The floor for quennet serve: a bare libmodbus server in libmodbus's own manner (one poll()
// loop, modbus_receive and modbus_reply per readable socket) answering from a plain
// modbus_mapping_t, with no card behind it. Listens on 127.0.0.1:PORT (0: any free port, named
// on stderr as "listening on 127.0.0.1:PORT") until SIGTERM.
//   bench_modbus_floor [PORT]
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  // What the bench asks of the cards: 12 discrete inputs, here 0x5A5.
  modbus_mapping_t* mapping = modbus_mapping_new(12, 12, 16, 0);
  modbus_set_bits_from_byte(mapping->tab_input_bits, 0, 0xA5);
  modbus_set_bits_from_byte(mapping->tab_input_bits, 8, 0x05);
  const int listener = modbus_tcp_listen(ctx, 64);
  if (!ctx || !mapping || listener < 0) {
    std::fprintf(stderr, "bench_modbus_floor: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  std::fprintf(stderr, "listening on 127.0.0.1:%d\n", ntohs(bound.sin_port));

  std::vector<pollfd> sockets{{listener, POLLIN, 0}};
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    if (poll(sockets.data(), sockets.size(), -1) < 0) return 1;
    for (size_t i = 1; i < sockets.size(); ++i) {
      if (!sockets[i].revents) continue;
      modbus_set_socket(ctx, sockets[i].fd);
      const int received = modbus_receive(ctx, query);
      if (received > 0) {
        modbus_reply(ctx, query, received, mapping);
      } else if (received < 0) {
        close(sockets[i].fd);
        sockets[i].fd = -1;
      }
    }
    if (sockets[0].revents) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) sockets.push_back({fd, POLLIN, 0});
    }
    std::erase_if(sockets, [](const pollfd& socket) { return socket.fd < 0; });
  }
}
