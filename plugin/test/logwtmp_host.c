/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * logwtmp_host PLUGIN SCRATCHDIR
 *
 * Stands in for pppd: defines the pppd symbols that the wtmp plugin uses,
 * loads the plugin with dlopen as pppd does, checks its version stamp and
 * what plugin_init registers, then applies the vantid-original-ip option the
 * way pppd's option parser does and fires the ip-up, ip-down and exit
 * notifiers, reading back the wtmp records written to a file in SCRATCHDIR.
 * Exit status 0 when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <pppd/pppd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

/* ---- what pppd provides to plugins ---- */
char ifname[MAXIFNAMELEN];
char peer_authname[MAXNAMELEN];
char devnam[MAXPATHLEN];
struct notifier *ip_up_notifier;
struct notifier *ip_down_notifier;
struct notifier *exitnotify;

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

void error(char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(last_error, sizeof last_error, fmt, ap);
    va_end(ap);
    error_calls++;
}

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

int main(int argc, char **argv)
{
    struct utmp recs[8];
    long size;
    int n;

    if (argc != 3) {
        fprintf(stderr, "usage: %s PLUGIN SCRATCHDIR\n", argv[0]);
        return 2;
    }
    snprintf(wtmp_file, sizeof wtmp_file, "%s/wtmp.%d", argv[2], (int)getpid());
    setenv("VANTID_WTMP_FILE", wtmp_file, 1);
    reset_wtmp();

    void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }

    /* The version stamp pppd compares and the entry point it calls. */
    const char *version = dlsym(h, "pppd_version");
    void (*init)(void) = (void (*)(void))dlsym(h, "plugin_init");
    CHECK(version != NULL && strcmp(version, VERSION) == 0, "pppd_version %s",
          version ? version : "(missing)");
    if (init == NULL) {
        fprintf(stderr, "plugin_init missing\n");
        return 1;
    }
    init();
    CHECK(options_added == 1, "add_options called %d times", options_added);
    option_t *opt = find_option("vantid-original-ip");
    CHECK(opt != NULL && opt->type == o_string, "no string option vantid-original-ip");
    CHECK(count_notifiers(ip_up_notifier) == 1, "ip-up notifiers %d", count_notifiers(ip_up_notifier));
    CHECK(count_notifiers(ip_down_notifier) == 1, "ip-down notifiers %d",
          count_notifiers(ip_down_notifier));
    if (opt == NULL)
        return 1;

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
    snprintf(missing, sizeof missing, "%s/no-such-dir/wtmp", argv[2]);
    setenv("VANTID_WTMP_FILE", missing, 1);
    error_calls = 0;
    notify(ip_up_notifier, 0);
    CHECK(error_calls == 1 && strstr(last_error, missing) != NULL, "error calls %d: '%s'",
          error_calls, last_error);
    notify(ip_down_notifier, 0);
    CHECK(error_calls == 1, "logout written for a lost login (%d errors)", error_calls);

    unlink(wtmp_file);
    if (failures != 0) {
        fprintf(stderr, "%d of %d checks failed\n", failures, checks);
        return 1;
    }
    printf("%d checks passed\n", checks);
    return 0;
}
