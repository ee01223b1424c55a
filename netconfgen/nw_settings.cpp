/*
 * Loads the LAN 1 row of network_settings into file-scope strings, refuses to go on when any of
 * five of them holds a line break, then writes either the DHCP interface template as stored or the
 * static one with its placeholders filled, plus the resolver file. create_network_files is the
 * only code here that fills the strings, and write_static_interfaces reads them afterwards, so it
 * must run after that fill. The strings keep their values after the call until nw_settings_reset
 * empties them.
 */
#include "nw_settings.h"

#include <arpa/inet.h>
#include <stdio.h>

#include <vector>

#include "db.h"
#include "templates.h"

// Filled by create_network_files and read by write_static_interfaces; they outlive the call.
std::string nw_dhcp;
std::string nw_address;
std::string nw_subnetmask;
std::string nw_gateway;
std::string nw_dnsserver;
std::string nw_dnsserver2;
std::string nw_wanaddress;
std::string nw_gateway_str;

void nw_settings_reset() {
    nw_dhcp.clear();
    nw_address.clear();
    nw_subnetmask.clear();
    nw_gateway.clear();
    nw_dnsserver.clear();
    nw_dnsserver2.clear();
    nw_wanaddress.clear();
    nw_gateway_str.clear();
}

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
    // A failed fetch means -3 when the connection is gone, otherwise -1 for a missing template.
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

static int write_static_interfaces() {
    // Stays -1 when the interface template is missing, even if the resolver file is written below.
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
    // Checked once after both reads, so a connection lost during either read leaves both files
    // untouched.
    if (db_lost()) return -3;
    if (have_iface) {
        replace(tpl.template_data, "%NW_ADDRESS%", nw_address);
        replace(tpl.template_data, "%NW_SUBNETMASK%", nw_subnetmask);
        // Uses the line derived from nw_gateway, so an unusable gateway empties the placeholder
        // instead of writing a bad line.
        replace(tpl.template_data, "%NW_GATEWAY%", nw_gateway_str);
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
        replace(resolv.template_data, "%NW_DNSSERVER%", resolver_text(nw_dnsserver, nw_dnsserver2));
        // Its result is ignored: the return value reflects the interface file only.
        write_template_file(resolv.filename_dest, resolv.template_data);
    }
    return result;
}

int create_network_files() {
    std::vector<std::string> cols;
    // A row with any column count other than seven is treated like a missing row.
    if (db_lookup(
            "select dhcp,address,subnetmask,gateway,dnsserver,dnsserver2,wanaddress from network_settings "
            "where lan_index='1'",
            &cols) != DB_ROW ||
        cols.size() != 7)
        return db_lost() ? -3 : -1;
    nw_dhcp = cols[0];
    nw_address = cols[1];
    nw_subnetmask = cols[2];
    nw_gateway = cols[3];
    nw_dnsserver = cols[4];
    nw_dnsserver2 = cols[5];
    nw_wanaddress = cols[6];
    nw_gateway_str = gateway_line(nw_gateway);

    // These values become lines of the interfaces and resolver files (and
    // of what ifup runs as root): a line break would add commands of its
    // own. Nothing is written, and nothing restarted.
    const char* const names[] = {"address", "subnetmask", "gateway", "dnsserver", "dnsserver2"};
    // Paired by index with names; nw_wanaddress is not checked because no placeholder here takes
    // it.
    const std::string* const values[] = {&nw_address, &nw_subnetmask, &nw_gateway, &nw_dnsserver,
                                         &nw_dnsserver2};
    for (size_t i = 0; i < 5; ++i) {
        // Runs before any template is read, so -2 here leaves every file as it was.
        if (holds_line_break(*values[i])) {
            fprintf(stderr,
                    "netconfgen: the stored %s holds a line break or NUL (\"%s\"): no file is written\n",
                    names[i], printable(*values[i]).c_str());
            return -2;
        }
    }

    print_text("DHCP: " + nw_dhcp + "\n");
    // Only exactly "1" selects DHCP; "0", the empty text or "true" take the static path.
    if (nw_dhcp == "1") return write_dhcp_interfaces();
    return write_static_interfaces();
}
