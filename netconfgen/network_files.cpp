#include "network_files.h"

#include <arpa/inet.h>
#include <stdio.h>

#include <vector>

#include "db.h"
#include "network_settings.h"
#include "templates.h"

std::string gateway_line(const std::string& stored_gateway) {
    in_addr a{};
    if (holds_line_break(stored_gateway) || inet_pton(AF_INET, stored_gateway.c_str(), &a) != 1 ||
        a.s_addr == 0)
        return std::string();
    return "gateway " + stored_gateway;
}

std::string resolver_text(const std::string& dns1, const std::string& dns2) {
    std::string text;
    // LF only: glibc's resolver takes "x.x.x.x\r" for no address at all.
    if (!dns1.empty()) text += "nameserver " + dns1 + "\n";
    if (!dns2.empty()) text += "nameserver " + dns2 + "\n";
    return text;
}

static void print_text(const std::string& s) {
    fwrite(s.data(), 1, s.size(), stdout);
    fflush(stdout);
}

static int write_dhcp_interfaces() {
    ConfigTemplate tpl;
    if (fetch_template(
            "select template_data,filename_dest from templates where description='network_interfaces_dhcp'",
            tpl) != 0)
        return db_lost() ? -3 : -1;
    print_text(tpl.template_data + "\n\n");
    // Written as stored: the DHCP file has no placeholders of its own.
    if (write_template_file(tpl.filename_dest, tpl.template_data) != 0) return -2;
    print_text("set to dynamic ip\n");
    return 0;
}

static int write_static_interfaces(const NetworkSettings& settings) {
    int result = -1;
    // Both templates are read before either file is written.
    ConfigTemplate tpl;
    const bool have_iface =
        fetch_template(
            "select template_data,filename_dest from templates where description='network_interfaces_static'",
            tpl) == 0;
    ConfigTemplate resolv;
    const bool have_resolv =
        fetch_template(
            "select template_data,filename_dest from templates where description='network_resolv.conf'",
            resolv) == 0;
    if (db_lost()) return -3;
    if (have_iface) {
        replace(tpl.template_data, "%NW_ADDRESS%", settings.address);
        replace(tpl.template_data, "%NW_SUBNETMASK%", settings.subnetmask);
        replace(tpl.template_data, "%NW_GATEWAY%", gateway_line(settings.gateway));
        print_text(tpl.template_data + "\n\n");
        if (write_template_file(tpl.filename_dest, tpl.template_data) == 0) {
            print_text("set to static ip\n");
            result = 0;
        } else {
            result = -2;
        }
    }

    // The resolver file follows the stored name servers even when the
    // interface template is missing.
    if (have_resolv) {
        replace(resolv.template_data, "%NW_DNSSERVER%",
                resolver_text(settings.dnsserver, settings.dnsserver2));
        write_template_file(resolv.filename_dest, resolv.template_data);
    }
    return result;
}

int create_network_files() {
    NetworkSettings settings;
    if (load_network_settings(&settings) != 0) return db_lost() ? -3 : -1;

    // These values become lines of the interfaces and resolver files (and
    // of what ifup runs as root): a line break would add commands of its
    // own. Nothing is written, and nothing restarted.
    const char* const names[] = {"address", "subnetmask", "gateway", "dnsserver", "dnsserver2"};
    const std::string* const values[] = {&settings.address, &settings.subnetmask, &settings.gateway,
                                         &settings.dnsserver, &settings.dnsserver2};
    for (size_t i = 0; i < 5; ++i) {
        if (holds_line_break(*values[i])) {
            fprintf(stderr,
                    "netconfgen: the stored %s holds a line break or NUL (\"%s\"): no file is written\n",
                    names[i], printable(*values[i]).c_str());
            return -2;
        }
    }

    print_text("DHCP: " + settings.dhcp + "\n");
    if (settings.dhcp == "1") return write_dhcp_interfaces();
    return write_static_interfaces(settings);
}
