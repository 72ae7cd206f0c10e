// A Modbus TCP device with 12 discrete inputs and 12 coils inside a benchmark: a bare libmodbus
// server on 127.0.0.1 answering from a plain modbus_mapping_t in a thread of its own, so that
// what is measured is the client's side and the benchmark can set the inputs itself. One
// client at a time, as a Switchbox is.
#pragma once

#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

class BenchDevice
{
public:
    BenchDevice()
        : server_(modbus_new_tcp("127.0.0.1", 0)), map_(modbus_mapping_new(12, 12, 0, 0))
    {
        if (!server_ || !map_)
            throw std::runtime_error("libmodbus: no context");
        listener_ = modbus_tcp_listen(server_, 1);
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (listener_ < 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("libmodbus: cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BenchDevice()
    {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        if (const int client = client_.load(); client >= 0)
            shutdown(client, SHUT_RDWR);
        thread_.join();
        close(listener_);
        modbus_mapping_free(map_);
        modbus_free(server_);
    }

    uint16_t port() const { return port_; }
    void setInputs(uint32_t word)
    {
        std::lock_guard lock(mutex_);
        for (int k = 0; k < 12; ++k)
            map_->tab_input_bits[k] = (word >> k) & 1;
    }

private:
    void serve()
    {
        uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            if (modbus_tcp_accept(server_, &listener_) < 0)
                continue;
            client_ = modbus_get_socket(server_);
            for (;;) {
                const int length = modbus_receive(server_, request);
                if (length < 0)
                    break;
                std::lock_guard lock(mutex_);
                if (length > 0 && modbus_reply(server_, request, length, map_) < 0)
                    break;
            }
            client_ = -1;
            modbus_close(server_);
        }
    }

    modbus_t *server_;
    modbus_mapping_t *map_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::atomic<int> client_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
