// The kernel's share of receiving one datagram: a loopback socket's queue filled from another thread,
// then emptied by recvmmsg, 64 at a time; per datagram. No receiver can take datagrams for less, so
// it bounds what a receiver's own work per datagram leaves of a bare receiver's ceiling.
//   bare: one iovec, no sender address, as the capture bench's bare receiver takes them;
//   recorder: the sender's address and a head and a slot, as the recorder's receive loop takes them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <thread>
#include <vector>

namespace {

constexpr unsigned batch = 64;
constexpr int fill = 4096;           // datagrams queued per round, well within the buffer below
constexpr std::size_t payload = 44;  // a /skeleton/joint ,iifff message

void BM_KernelReceive(benchmark::State& state)
{
    const bool recorder = state.range(0) != 0;
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 64 << 20;
    if (::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no loopback socket");
        ::close(receiver);
        return;
    }
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const std::array<char, payload> message{};

    constexpr std::size_t head = 512, slot = 65536;
    std::vector<char> heads(batch * head), slots(batch * slot);
    std::vector<iovec> iovecs(2 * batch);
    std::vector<mmsghdr> headers(batch);
    std::vector<sockaddr_in6> names(batch);
    long received = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::thread([&] {
            for (int i = 0; i < fill; ++i)
                (void)!::send(sender, message.data(), message.size(), 0);
        }).join();
        state.ResumeTiming();
        for (;;) {
            for (unsigned k = 0; k < batch; ++k) {
                headers[k] = {};
                msghdr& h = headers[k].msg_hdr;
                iovecs[2 * k] = {&heads[k * head], recorder ? head : slot};
                iovecs[2 * k + 1] = {&slots[k * slot + head], slot - head};
                h.msg_iov = &iovecs[2 * k];
                h.msg_iovlen = recorder ? 2 : 1;
                if (recorder) {
                    h.msg_name = &names[k];
                    h.msg_namelen = sizeof names[k];
                }
            }
            const int n = ::recvmmsg(receiver, headers.data(), batch, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                break;
            received += n;
        }
    }
    state.SetItemsProcessed(received);
    ::close(sender);
    ::close(receiver);
}
BENCHMARK(BM_KernelReceive)->ArgName("recorder")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
