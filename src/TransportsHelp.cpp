// The section of --help on multicast and IPv6.
#include "CommandLine.h"

std::string transportsHelp()
{
    // The pieces are joined into one string with nothing between them, so each needs its own
    // newline or two lines run together. The last piece leaves an empty line at the end of the
    // section.
    return "OTHER TRANSPORTS\n"
           "    --multicast GROUP makes every data port join GROUP on its own socket,\n"
           "    which then gets only the groups it joined itself (IP_MULTICAST_ALL\n"
           "    off); so no other program on this machine can receive the same group\n"
           "    on the same port while zentrel holds it. A group's datagrams are\n"
           "    recorded as unicast ones; the raw capture keeps the group as their\n"
           "    destination. --multicast-interface ADDR joins on the interface with\n"
           "    that IPv4 address, else the routing table picks one. --bind does not\n"
           "    apply to multicast: with groups the data ports listen on every\n"
           "    address. A group that is not one, a malformed setting or a join that\n"
           "    fails is named in one line, and recording goes on without it:\n"
           "        zentrel: multicast group 10.0.0.1: not a multicast address; not joined\n"
           "\n"
           "    --ipv6 puts every socket on :: with IPV6_V6ONLY off, so IPv4 and IPv6\n"
           "    senders are heard alike. IPv4 senders are written as without it\n"
           "    (192.168.0.5), IPv6 ones in RFC 5952 text (2001:db8::5), shown by the\n"
           "    tools as [2001:db8::5]:9000. IPv6 groups (ff..) are joined only with\n"
           "    --ipv6. The raw capture then has the link type raw IP (101), each\n"
           "    datagram in an IPv4 or IPv6 header. Without IPv6 on the machine one\n"
           "    line says so and the sockets are IPv4 only. With --tcp the listeners\n"
           "    are on :: too: an IPv6 peer is written as an IPv6 sender and its\n"
           "    connection captured in IPv6 + TCP segments.\n"
           "        oscsend osc.udp://239.1.2.3:9000 /joint ifs 7 0.5 head\n"
           "        zentrel-replay --host ::1 out.oscdump\n"
           "\n";
}
