/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * plugin_host PLUGIN SCRATCHDIR
 *
 * Stands in for pppd: defines the pppd symbols that the plugin uses, loads
 * the plugin with dlopen as pppd does, checks its version stamp and what
 * plugin_init registers, then applies its options the way pppd's option
 * parser does and fires pppd's notifiers.  It reads back the messages on the
 * socket the handler would hold, and the wtmp records written to a file in
 * SCRATCHDIR.  Each case runs in a process of its own, with the plugin
 * loaded afresh, as each pppd loads it.  Exit status 0 when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <pppd/pppd.h>
#include <pppd/fsm.h>
#include <pppd/ipcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include "pppdmsg.h"

/* ---- what pppd provides to plugins ---- */
char ifname[MAXIFNAMELEN];
char peer_authname[MAXNAMELEN];
char devnam[MAXPATHLEN];
struct notifier *ip_up_notifier;
struct notifier *ip_down_notifier;
struct notifier *exitnotify;
struct notifier *auth_up_notifier;
struct notifier *phasechange;
volatile int status;
ipcp_options ipcp_gotoptions[1];
ipcp_options ipcp_hisoptions[1];

static option_t *plugin_options;
static int options_added;
static char last_error[512];
static int error_calls;

void add_options(option_t *opt)
{
    plugin_options = opt;
    options_added++;
}

void add_notifier(struct notifier **chain, notify_func func, void *arg)
{
    struct notifier *n = calloc(1, sizeof *n);
    if (n == NULL)
        abort();
    n->func = func;
    n->arg = arg;
    n->next = *chain;
    *chain = n;
}

void notify(struct notifier *chain, int val)
{
    for (; chain != NULL; chain = chain->next)
        chain->func(chain->arg, val);
}

static int warn_calls;

/* pppd's error() and warn(): the text kept, the calls counted. */
#define LOGGER(name, counter)                                                \
    void name(char *fmt, ...)                                                \
    {                                                                        \
        va_list ap;                                                          \
        va_start(ap, fmt);                                                   \
        vsnprintf(last_error, sizeof last_error, fmt, ap);                   \
        va_end(ap);                                                          \
        counter++;                                                           \
    }
LOGGER(error, error_calls)
LOGGER(warn, warn_calls)

/* ---- checks ---- */
static int failures;
static int checks;

#define CHECK(cond, ...)                                                     \
    do {                                                                     \
        checks++;                                                            \
        if (!(cond)) {                                                       \
            failures++;                                                      \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, \
                    #cond);                                                  \
            fprintf(stderr, __VA_ARGS__);                                    \
            fputc('\n', stderr);                                             \
        }                                                                    \
    } while (0)

static char wtmp_file[4096];

static int count_notifiers(struct notifier *chain)
{
    int n = 0;
    for (; chain != NULL; chain = chain->next)
        n++;
    return n;
}

static option_t *find_option(const char *name)
{
    for (option_t *o = plugin_options; o != NULL && o->name != NULL; o++)
        if (strcmp(o->name, name) == 0)
            return o;
    return NULL;
}

/* What pppd's parser does with a string option's argument. */
static void apply_string_option(option_t *o, const char *value)
{
    if (o->flags & OPT_STATIC) {
        snprintf((char *)o->addr, (size_t)o->upper_limit, "%s", value);
    } else {
        char **slot = (char **)o->addr;
        free(*slot);
        *slot = strdup(value);
    }
}

static void reset_wtmp(void)
{
    FILE *f = fopen(wtmp_file, "w");
    if (f == NULL) {
        perror(wtmp_file);
        exit(2);
    }
    fclose(f);
}

/* Reads up to max records; returns how many the file holds (whole ones). */
static int read_wtmp(struct utmp *out, int max, long *size)
{
    FILE *f = fopen(wtmp_file, "r");
    int n = 0;
    *size = -1;
    if (f == NULL)
        return -1;
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    rewind(f);
    while (n < max && fread(&out[n], sizeof out[n], 1, f) == 1)
        n++;
    fclose(f);
    return n;
}

/* The field as a C string (utmp fields need not end in NUL). */
static const char *field(const char *f, size_t size)
{
    static char buf[4][UT_HOSTSIZE + 1];
    static int next;
    char *b = buf[next++ % 4];
    memcpy(b, f, size);
    b[size] = '\0';
    return b;
}
#define FIELD(ut, name) field((ut).name, sizeof (ut).name)

static void session(const char *user, const char *iface)
{
    snprintf(peer_authname, sizeof peer_authname, "%s", user);
    snprintf(ifname, sizeof ifname, "%s", iface);
}

static void check_login(const struct utmp *ut, const char *line, const char *user,
                        const char *host, long t0, long t1)
{
    CHECK(ut->ut_type == USER_PROCESS, "type %d", ut->ut_type);
    CHECK(ut->ut_pid == getpid(), "pid %d", ut->ut_pid);
    CHECK(strcmp(FIELD(*ut, ut_line), line) == 0, "line '%s'", FIELD(*ut, ut_line));
    CHECK(strcmp(FIELD(*ut, ut_user), user) == 0, "user '%s'", FIELD(*ut, ut_user));
    CHECK(strcmp(FIELD(*ut, ut_host), host) == 0, "host '%s'", FIELD(*ut, ut_host));
    CHECK(ut->ut_tv.tv_sec >= t0 && ut->ut_tv.tv_sec <= t1, "time %ld not in [%ld,%ld]",
          (long)ut->ut_tv.tv_sec, t0, t1);
}

static void check_logout(const struct utmp *ut, const char *line)
{
    CHECK(ut->ut_type == DEAD_PROCESS, "type %d", ut->ut_type);
    CHECK(ut->ut_pid == getpid(), "pid %d", ut->ut_pid);
    CHECK(strcmp(FIELD(*ut, ut_line), line) == 0, "line '%s'", FIELD(*ut, ut_line));
    CHECK(FIELD(*ut, ut_user)[0] == '\0', "user '%s'", FIELD(*ut, ut_user));
    CHECK(FIELD(*ut, ut_host)[0] == '\0', "host '%s'", FIELD(*ut, ut_host));
}

static const char *scratch_dir;

/* What pppd's parser does with an integer or a flag option. */
static void apply_int_option(option_t *o, int value) { *(int *)o->addr = value; }
static void apply_bool_option(option_t *o) { *(bool *)o->addr = (bool)OPT_VAL(o->flags); }

/* Loads the plugin as pppd does and checks what it registers. */
static int load_plugin(const char *path)
{
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return -1;
    }
    /* The version stamp pppd compares and the entry point it calls. */
    const char *version = dlsym(h, "pppd_version");
    void (*init)(void) = (void (*)(void))dlsym(h, "plugin_init");
    CHECK(version != NULL && strcmp(version, VERSION) == 0, "pppd_version %s",
          version ? version : "(missing)");
    if (init == NULL) {
        fprintf(stderr, "plugin_init missing\n");
        return -1;
    }
    init();
    CHECK(options_added == 1, "add_options called %d times", options_added);
    struct notifier **chains[] = {&ip_up_notifier, &ip_down_notifier, &exitnotify,
                                  &auth_up_notifier, &phasechange};
    for (size_t i = 0; i < sizeof chains / sizeof chains[0]; i++)
        CHECK(count_notifiers(*chains[i]) == 1, "chain %zu: %d notifiers", i,
              count_notifiers(*chains[i]));
    const char *names[] = {PPPD_NOTIFY_FD_OPTION, "vantid-logwtmp", "vantid-original-ip"};
    const enum opt_type types[] = {o_int, o_bool, o_string};
    for (size_t i = 0; i < 3; i++) {
        option_t *o = find_option(names[i]);
        CHECK(o != NULL && o->type == types[i] && (o->flags & OPT_PRIV), "option %s", names[i]);
        if (o == NULL)
            return -1;
    }
    return 0;
}

/* The handler's end of the socket pair; the other end goes to the plugin. */
static int handler_end = -1;
static int give_plugin_socket(void)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0) {
        perror("socketpair");
        exit(2);
    }
    handler_end = sv[0];
    apply_int_option(find_option(PPPD_NOTIFY_FD_OPTION), sv[1]);
    return sv[1];
}

/* The next message on the handler's end, or -1 when none waits. */
static int next_message(unsigned char *buf, size_t size)
{
    return (int)recv(handler_end, buf, size, MSG_DONTWAIT);
}

static void addr(u_int32_t *out, const char *text) { inet_pton(AF_INET, text, out); }

static void case_wtmp(void)
{
    struct utmp recs[8];
    long size;
    int n;
    option_t *opt = find_option("vantid-original-ip");
    apply_bool_option(find_option("vantid-logwtmp"));

    /* 1. A session: login on ip-up, logout on ip-down, nothing more after. */
    apply_string_option(opt, "203.0.113.9");
    session("alice", "ppp0");
    long t0 = (long)time(NULL);
    notify(ip_up_notifier, 0);
    long t1 = (long)time(NULL);
    n = read_wtmp(recs, 8, &size);
    CHECK(n == 1 && size == (long)sizeof(struct utmp), "after ip-up: %d records, %ld bytes", n, size);
    if (n >= 1) {
        check_login(&recs[0], "ppp0", "alice", "203.0.113.9", t0, t1);
        struct in_addr a;
        inet_pton(AF_INET, "203.0.113.9", &a);
        CHECK(memcmp(&recs[0].ut_addr_v6[0], &a, sizeof a) == 0 && recs[0].ut_addr_v6[1] == 0,
              "address field %08x", (unsigned)recs[0].ut_addr_v6[0]);
    }
    /* pppd clears the name when the link ends; the logout still names the
       line of its login. */
    session("", "");
    notify(ip_down_notifier, 0);
    notify(ip_down_notifier, 0);
    notify(exitnotify, 0);
    n = read_wtmp(recs, 8, &size);
    CHECK(n == 2 && size == 2 * (long)sizeof(struct utmp), "after ip-down: %d records", n);
    if (n >= 2)
        check_logout(&recs[1], "ppp0");

    /* 2. A pppd that exits with the link still up closes the login. */
    reset_wtmp();
    session("bob", "ppp7");
    notify(ip_down_notifier, 0); /* down before any up: no record */
    notify(ip_up_notifier, 0);
    notify(ip_up_notifier, 0);   /* a repeated up opens no second login */
    notify(exitnotify, 0);
    n = read_wtmp(recs, 8, &size);
    CHECK(n == 2, "exit after up: %d records", n);
    if (n >= 2) {
        check_login(&recs[0], "ppp7", "bob", "203.0.113.9", t0, (long)time(NULL));
        check_logout(&recs[1], "ppp7");
    }

    /* 3. Overlong name and address are cut to the record's fields; a host
          text that is no IPv4 address is kept as text with no address; with
          no interface name the line is the device without "/dev/". */
    reset_wtmp();
    char longhost[400];
    memset(longhost, 'h', sizeof longhost - 1);
    longhost[sizeof longhost - 1] = '\0';
    apply_string_option(opt, longhost);
    memset(peer_authname, 'u', MAXNAMELEN - 1);
    peer_authname[MAXNAMELEN - 1] = '\0';
    ifname[0] = '\0';
    snprintf(devnam, sizeof devnam, "/dev/pts/3");
    notify(ip_up_notifier, 0);
    notify(ip_down_notifier, 0);
    n = read_wtmp(recs, 8, &size);
    CHECK(n == 2, "long fields: %d records", n);
    if (n >= 2) {
        CHECK(strlen(FIELD(recs[0], ut_user)) == UT_NAMESIZE &&
              strspn(FIELD(recs[0], ut_user), "u") == UT_NAMESIZE, "user not cut to its field");
        CHECK(strlen(FIELD(recs[0], ut_host)) == UT_HOSTSIZE &&
              strspn(FIELD(recs[0], ut_host), "h") == UT_HOSTSIZE, "host not cut to its field");
        CHECK(recs[0].ut_addr_v6[0] == 0, "address set for a text that is none");
        CHECK(strcmp(FIELD(recs[0], ut_line), "pts/3") == 0, "line '%s'", FIELD(recs[0], ut_line));
        check_logout(&recs[1], "pts/3");
    }

    /* 4. Without the option the login has no host. */
    reset_wtmp();
    char **slot = (char **)opt->addr;
    if (!(opt->flags & OPT_STATIC)) {
        free(*slot);
        *slot = NULL;
    } else {
        ((char *)opt->addr)[0] = '\0';
    }
    session("carol", "ppp1");
    notify(ip_up_notifier, 0);
    n = read_wtmp(recs, 8, &size);
    CHECK(n == 1, "no option: %d records", n);
    if (n >= 1)
        check_login(&recs[0], "ppp1", "carol", "", t0, (long)time(NULL));
    notify(ip_down_notifier, 0);

    /* 5. A wtmp that cannot be written is reported through pppd's log, and
          the login that was not recorded gets no logout. */
    char missing[4200];
    snprintf(missing, sizeof missing, "%s/no-such-dir/wtmp", scratch_dir);
    setenv("VANTID_WTMP_FILE", missing, 1);
    error_calls = 0;
    notify(ip_up_notifier, 0);
    CHECK(error_calls == 1 && strstr(last_error, missing) != NULL, "error calls %d: '%s'",
          error_calls, last_error);
    notify(ip_down_notifier, 0);
    CHECK(error_calls == 1, "logout written for a lost login (%d errors)", error_calls);

    unlink(wtmp_file);
}

/* Without vantid-logwtmp no record is written, and without a socket no
   message is sent: IPCP comes up and goes down all the same. */
static void case_no_options(void)
{
    struct utmp recs[2];
    long size = -1;
    session("dave", "ppp2");
    notify(phasechange, PHASE_ESTABLISH);
    notify(auth_up_notifier, 0);
    notify(ip_up_notifier, 0);
    notify(ip_down_notifier, 0);
    notify(exitnotify, 0);
    int n = read_wtmp(recs, 2, &size);
    CHECK(n == 0 && size == 0, "records without the option: %d, %ld bytes", n, size);
    CHECK(warn_calls == 0 && error_calls == 0, "warnings %d errors %d", warn_calls, error_calls);
}

/* A call that authenticates and comes up: the name, then the interface and
   the addresses IPCP agreed, then IPCP's end; the plugin's socket is not
   inherited by the programs pppd runs. */
static void case_messages(void)
{
    unsigned char m[PPPD_MSG_MAX + 16];
    const int fd = give_plugin_socket();
    session("alice", "ppp0");
    notify(phasechange, PHASE_ESTABLISH);
    CHECK(fcntl(fd, F_GETFD) == FD_CLOEXEC, "socket flags %d", fcntl(fd, F_GETFD));
    CHECK(next_message(m, sizeof m) < 0, "a message before any event");
    notify(phasechange, PHASE_AUTHENTICATE);
    notify(auth_up_notifier, 0);
    int n = next_message(m, sizeof m);
    CHECK(n == 7 && m[0] == PPPD_MSG_AUTH_UP && m[1] == 5 && memcmp(m + 2, "alice", 5) == 0,
          "auth-up message of %d bytes", n);
    addr(&ipcp_gotoptions[0].ouraddr, "198.51.100.1");
    addr(&ipcp_hisoptions[0].hisaddr, "198.51.100.77");
    notify(phasechange, PHASE_NETWORK);
    notify(ip_up_notifier, 0);
    n = next_message(m, sizeof m);
    const unsigned char want[] = {PPPD_MSG_IP_UP, 198, 51, 100, 1, 198, 51, 100, 77, 4, 'p', 'p', 'p', '0'};
    CHECK(n == (int)sizeof want && memcmp(m, want, sizeof want) == 0, "ip-up message of %d bytes", n);
    notify(ip_down_notifier, 0);
    n = next_message(m, sizeof m);
    CHECK(n == 1 && m[0] == PPPD_MSG_IP_DOWN, "ip-down message of %d bytes", n);
    /* An orderly end after an authenticated call says nothing more. */
    notify(phasechange, PHASE_TERMINATE);
    notify(exitnotify, 0);
    CHECK(next_message(m, sizeof m) < 0, "a message after IPCP's end");
    CHECK(warn_calls == 0, "warnings %d: %s", warn_calls, last_error);
}

/* The longest names pppd holds go out whole (the peer's name) or cut to
   the message's field (the interface). */
static void case_long_names(void)
{
    unsigned char m[PPPD_MSG_MAX + 16];
    give_plugin_socket();
    memset(peer_authname, 'u', MAXNAMELEN - 1);
    peer_authname[MAXNAMELEN - 1] = '\0';
    memset(ifname, 'i', MAXIFNAMELEN - 1);
    ifname[MAXIFNAMELEN - 1] = '\0';
    notify(auth_up_notifier, 0);
    int n = next_message(m, sizeof m);
    CHECK(n == 2 + 255 && m[1] == 255 && m[256] == 'u', "auth-up of %d bytes, length %d", n, m[1]);
    notify(ip_up_notifier, 0);
    n = next_message(m, sizeof m);
    CHECK(n == 10 + PPPD_MSG_IFNAME_MAX && m[9] == PPPD_MSG_IFNAME_MAX, "ip-up of %d bytes", n);
}

/* A peer pppd refuses: pppd sets its exit status and takes the link down.
   One message, however many phase changes and the exit follow. */
static void case_refused(void)
{
    unsigned char m[16];
    give_plugin_socket();
    notify(phasechange, PHASE_AUTHENTICATE);
    notify(phasechange, PHASE_TERMINATE); /* a link that ends for another reason */
    CHECK(next_message(m, sizeof m) < 0, "a refusal without the refused status");
    status = EXIT_PEER_AUTH_FAILED;
    notify(phasechange, PHASE_TERMINATE);
    int n = next_message(m, sizeof m);
    CHECK(n == 1 && m[0] == PPPD_MSG_AUTH_FAILED, "auth-failed message of %d bytes", n);
    notify(phasechange, PHASE_DEAD);
    notify(exitnotify, EXIT_PEER_AUTH_FAILED);
    CHECK(next_message(m, sizeof m) < 0, "a second auth-failed message");
}

/* A refusal seen first at pppd's exit is reported there. */
static void case_refused_at_exit(void)
{
    unsigned char m[16];
    give_plugin_socket();
    status = EXIT_PEER_AUTH_FAILED;
    notify(exitnotify, EXIT_PEER_AUTH_FAILED);
    int n = next_message(m, sizeof m);
    CHECK(n == 1 && m[0] == PPPD_MSG_AUTH_FAILED, "auth-failed message of %d bytes", n);
}

/* A descriptor that is not a socket (here a file), or one of pppd's
   terminal, is not written. */
static void case_not_a_socket(void)
{
    char path[4200];
    snprintf(path, sizeof path, "%s/not-a-socket.%d", scratch_dir, (int)getpid());
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        perror(path);
        exit(2);
    }
    apply_int_option(find_option(PPPD_NOTIFY_FD_OPTION), fd);
    session("erin", "ppp3");
    notify(auth_up_notifier, 0);
    notify(ip_up_notifier, 0);
    struct stat st;
    CHECK(fstat(fd, &st) == 0 && st.st_size == 0, "%ld bytes written to a file", (long)st.st_size);
    CHECK(fcntl(fd, F_GETFD) == 0, "the file's flags changed");
    close(fd);
    unlink(path);
}

/* A handler that has gone, or a socket that is full, costs a warning in
   pppd's log and never blocks pppd or ends it. */
static void case_handler_gone(void)
{
    give_plugin_socket();
    session("frank", "ppp4");
    close(handler_end);
    notify(auth_up_notifier, 0);
    CHECK(warn_calls == 1 && strstr(last_error, "vantid: cannot tell the handler") != NULL,
          "warnings %d: %s", warn_calls, last_error);
}

static void case_socket_full(void)
{
    unsigned char m[16];
    give_plugin_socket();
    session("gina", "ppp5");
    int sent = 0;
    for (; sent < 100000 && warn_calls == 0; sent++)
        notify(ip_down_notifier, 0); /* returns: the send does not wait */
    CHECK(warn_calls == 1, "no warning after %d messages", sent);
    CHECK(next_message(m, sizeof m) == 1 && m[0] == PPPD_MSG_IP_DOWN, "first message lost");
}

/* Runs one case in a process of its own with the plugin loaded afresh;
   the number of failed checks. */
static int run_case(const char *plugin, const char *name, void (*fn)(void))
{
    fflush(NULL);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(2);
    }
    if (pid == 0) {
        reset_wtmp();
        if (load_plugin(plugin) < 0)
            _exit(100);
        fn();
        if (failures)
            fprintf(stderr, "%s: %d of %d checks failed\n", name, failures, checks);
        fflush(NULL);
        _exit(failures > 99 ? 99 : failures);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        ;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "case %s failed (status %d)\n", name, st);
        return 1;
    }
    printf("case %s passed\n", name);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PLUGIN SCRATCHDIR\n", argv[0]);
        return 2;
    }
    scratch_dir = argv[2];
    snprintf(wtmp_file, sizeof wtmp_file, "%s/wtmp.%d", argv[2], (int)getpid());
    setenv("VANTID_WTMP_FILE", wtmp_file, 1);

    int failed = 0;
    failed += run_case(argv[1], "wtmp", case_wtmp);
    failed += run_case(argv[1], "no_options", case_no_options);
    failed += run_case(argv[1], "messages", case_messages);
    failed += run_case(argv[1], "long_names", case_long_names);
    failed += run_case(argv[1], "refused", case_refused);
    failed += run_case(argv[1], "refused_at_exit", case_refused_at_exit);
    failed += run_case(argv[1], "not_a_socket", case_not_a_socket);
    failed += run_case(argv[1], "handler_gone", case_handler_gone);
    failed += run_case(argv[1], "socket_full", case_socket_full);
    unlink(wtmp_file);
    if (failed != 0) {
        fprintf(stderr, "%d cases failed\n", failed);
        return 1;
    }
    return 0;
}
