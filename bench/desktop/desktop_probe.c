/* Starts a desktop program and measures it from outside, the same way for every program:
 *
 *   desktop_probe [--settle S] [--idle S] [--timeout S] [--page-colour RRGGBB]
 *                 [--connect-port P --connect-comm NAME] [--smaps-dir DIR] -- PROGRAM ARG...
 *
 * first_paint_ms  time from starting the process to the first frame whose middle shows
 *                 content: the X window's pixels (read with XGetImage every few
 *                 milliseconds) in the central half of the largest mapped top-level window
 *                 owned by the process tree (by _NET_WM_PID) are no longer one colour.
 *                 Window frames, title bars and menus lie outside that area, so what is
 *                 detected is the page itself, whichever page that is.
 * page_paint_ms   (with --page-colour) the first frame with content of which at least a
 *                 tenth of the middle is the given background colour: the page being waited
 *                 for (its cards and lists cover the rest), not a loader or a blank view in
 *                 front of it. Without the option it is the first paint.
 * connect_ms      time to the first TCP connection to 127.0.0.1:P made by a process of the
 *                 tree whose name starts with NAME (found through /proc/net/tcp and the
 *                 processes' socket descriptors).
 * private_kib     Private_Clean + Private_Dirty from /proc/PID/smaps_rollup summed over the
 * pss_kib         whole process tree, and its proportional set size, S seconds after the
 *                 page paint: what the tree alone holds, and its share of all it maps.
 * dirty_kib       Private_Dirty alone. Clean pages of a library count as private only while
 *                 no other process on the machine maps them, so private memory moves with
 *                 what else runs (tens of MiB of WebKit's code when no other WebKit program
 *                 does); dirty pages are the tree's whatever else runs.
 * memory_by_process  comm:private:pss for each process of the tree (KiB).
 * processes       how many processes the tree had at that moment.
 * idle_cpu_pct    (with --idle) the tree's CPU time (user and system, /proc/PID/stat) over
 *                 the next S seconds, in per cent of one core.
 * With --smaps-dir, each process's /proc/PID/smaps is copied there as COMM.PID.smaps at
 * the moment memory is read, for comparing mapping by mapping.
 *
 * Then the program is asked to quit with SIGTERM and, when it does not, killed with its
 * whole tree. Results are printed as key=value lines on standard output. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_PROCS 512
#define POLL_NS 4000000L

static double nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void pause4ms(void) {
    struct timespec t = {0, POLL_NS};
    nanosleep(&t, NULL);
}

/* ---- the process tree ------------------------------------------------------------ */

static int parentOf(int pid) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* close = strrchr(buf, ')');
    if (!close) return -1;
    char state;
    int ppid;
    if (sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

/* The root and all its living descendants. */
static int treeOf(int root, int* pids) {
    int all[8192], parents[8192], count = 0;
    DIR* d = opendir("/proc");
    struct dirent* e;
    while (d && (e = readdir(d)) && count < 8192) {
        if (!isdigit((unsigned char)e->d_name[0])) continue;
        int pid = atoi(e->d_name);
        int ppid = parentOf(pid);
        if (ppid < 0) continue;
        all[count] = pid;
        parents[count] = ppid;
        count++;
    }
    if (d) closedir(d);
    int n = 0;
    pids[n++] = root;
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < count && n < MAX_PROCS; j++) {
            if (parents[j] == pids[i]) pids[n++] = all[j];
        }
    }
    return n;
}

static int inTree(int pid, const int* pids, int n) {
    for (int i = 0; i < n; i++)
        if (pids[i] == pid) return 1;
    return 0;
}

struct Memory {
    long privateKib, dirtyKib, pssKib;
};

static struct Memory memoryOf(int pid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
    struct Memory m = {0, 0, 0};
    FILE* f = fopen(path, "r");
    if (!f) return m;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "Pss:", 4) == 0) m.pssKib = strtol(line + 4, NULL, 10);
        else if (strncmp(line, "Private_Clean:", 14) == 0) m.privateKib += strtol(line + 14, NULL, 10);
        else if (strncmp(line, "Private_Dirty:", 14) == 0) {
            m.dirtyKib = strtol(line + 14, NULL, 10);
            m.privateKib += m.dirtyKib;
        }
    }
    fclose(f);
    return m;
}

static void commOf(int pid, char* name, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    snprintf(name, size, "?");
    FILE* f = fopen(path, "r");
    if (!f) return;
    if (fgets(name, (int)size, f)) name[strcspn(name, "\n")] = 0;
    fclose(f);
}

/* User and system time of one process, in clock ticks. */
static long cpuTicks(int pid) {
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* close = strrchr(buf, ')');
    if (!close) return 0;
    unsigned long utime = 0, stime = 0;
    /* Fields 3 to 13 come before utime (14) and stime (15). */
    if (sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return (long)(utime + stime);
}

static void copySmaps(int pid, const char* dir) {
    char from[64], name[64], to[512], buf[65536];
    snprintf(from, sizeof from, "/proc/%d/smaps", pid);
    commOf(pid, name, sizeof name);
    for (char* c = name; *c; c++)
        if (*c == '/' || *c == ' ') *c = '_';
    snprintf(to, sizeof to, "%s/%s.%d.smaps", dir, name, pid);
    FILE* in = fopen(from, "r");
    if (!in) return;
    FILE* out = fopen(to, "w");
    if (out) {
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
        fclose(out);
    }
    fclose(in);
}

/* ---- connections ------------------------------------------------------------------- */

/* Socket inodes of TCP connections to 127.0.0.1:port (any state but listening). */
static int connectionInodes(int port, unsigned long* inodes, int max) {
    FILE* f = fopen("/proc/net/tcp", "r");
    if (!f) return 0;
    char line[512];
    int n = 0;
    if (!fgets(line, sizeof line, f)) {
        fclose(f);
        return 0;
    }
    while (fgets(line, sizeof line, f) && n < max) {
        unsigned localIp, localPort, remoteIp, remotePort, state;
        unsigned long inode;
        if (sscanf(line, " %*d: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &localIp,
                   &localPort, &remoteIp, &remotePort, &state, &inode) != 6)
            continue;
        if ((int)remotePort == port && remoteIp == 0x0100007F && state != 0x0A && inode)
            inodes[n++] = inode;
    }
    fclose(f);
    return n;
}

static int commStartsWith(int pid, const char* prefix) {
    char path[64], comm[64] = {0};
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
    fclose(f);
    return strncmp(comm, prefix, strlen(prefix)) == 0;
}

static int ownsInode(int pid, const unsigned long* inodes, int n) {
    char path[64], target[128], link[400];
    snprintf(path, sizeof path, "/proc/%d/fd", pid);
    DIR* d = opendir(path);
    if (!d) return 0;
    struct dirent* e;
    int found = 0;
    while (!found && (e = readdir(d))) {
        if (e->d_name[0] == '.') continue;
        snprintf(link, sizeof link, "%s/%s", path, e->d_name);
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = 0;
        unsigned long inode;
        if (sscanf(target, "socket:[%lu]", &inode) != 1) continue;
        for (int i = 0; i < n; i++)
            if (inodes[i] == inode) found = 1;
    }
    closedir(d);
    return found;
}

/* ---- the window -------------------------------------------------------------------- */

static int windowPid(Display* dpy, Window w) {
    static Atom pidAtom = None;
    if (pidAtom == None) pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    int pid = -1;
    if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data && count == 1 && format == 32)
        pid = (int)*(unsigned long*)data;
    if (data) XFree(data);
    return pid;
}

/* The largest mapped window of the tree among the root's children (and their children,
   in case a window manager reparents them). */
static Window findWindow(Display* dpy, const int* pids, int n, XWindowAttributes* out) {
    Window best = None;
    long bestArea = 0;
    Window rootReturn, parent, *kids = NULL;
    unsigned count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &rootReturn, &parent, &kids, &count)) return None;
    for (unsigned i = 0; i < count; i++) {
        Window candidates[64];
        int c = 0;
        candidates[c++] = kids[i];
        Window r2, p2, *grand = NULL;
        unsigned gc = 0;
        if (XQueryTree(dpy, kids[i], &r2, &p2, &grand, &gc)) {
            for (unsigned j = 0; j < gc && c < 64; j++) candidates[c++] = grand[j];
            if (grand) XFree(grand);
        }
        for (int k = 0; k < c; k++) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy, candidates[k], &a) || a.map_state != IsViewable) continue;
            if (!inTree(windowPid(dpy, candidates[k]), pids, n)) continue;
            long area = (long)a.width * a.height;
            if (area > bestArea) {
                bestArea = area;
                best = candidates[k];
                *out = a;
            }
        }
    }
    if (kids) XFree(kids);
    return best;
}

static int ignoreXErrors(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

/* What the middle half of the window shows: whether it holds more than one colour
   (allowing for the small steps of antialiasing and gradients), and whether a tenth of it
   or more is the colour `want` (an RGB value, or -1 for none). */
struct Middle {
    int content, showsWanted;
};

static int distance(unsigned long p, int r, int g, int b) {
    return abs((int)((p >> 16) & 0xff) - r) + abs((int)((p >> 8) & 0xff) - g) + abs((int)(p & 0xff) - b);
}

static struct Middle lookAtMiddle(Display* dpy, Window w, const XWindowAttributes* a, long want) {
    struct Middle m = {0, 0};
    int x = a->width / 4, y = a->height / 4, width = a->width / 2, height = a->height / 2;
    if (width < 8 || height < 8) return m;
    XImage* image = XGetImage(dpy, w, x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
    if (!image) return m;
    unsigned long first = XGetPixel(image, 0, 0);
    int fr = (first >> 16) & 0xff, fg = (first >> 8) & 0xff, fb = first & 0xff;
    int wr = (int)(want >> 16) & 0xff, wg = (int)(want >> 8) & 0xff, wb = (int)want & 0xff;
    long differing = 0, wanted = 0, samples = 0;
    for (int j = 0; j < height; j += 2) {
        for (int i = 0; i < width; i += 2) {
            unsigned long p = XGetPixel(image, i, j);
            samples++;
            if (distance(p, fr, fg, fb) >= 48) differing++;
            /* Close enough for a page colour, but not for a white one beside it. */
            if (want >= 0 && distance(p, wr, wg, wb) <= 6) wanted++;
        }
    }
    XDestroyImage(image);
    m.content = differing >= 16;
    m.showsWanted = want >= 0 && wanted * 10 >= samples;
    return m;
}

/* ---- ending the program ------------------------------------------------------------- */

static void endTree(int root) {
    int pids[MAX_PROCS];
    int n = treeOf(root, pids);
    kill(root, SIGTERM);
    double deadline = nowMs() + 25000;
    int status;
    while (nowMs() < deadline) {
        if (waitpid(root, &status, WNOHANG) == root) break;
        pause4ms();
    }
    kill(root, SIGKILL);
    waitpid(root, &status, 0);
    for (int i = 1; i < n; i++) kill(pids[i], SIGKILL);
    kill(-root, SIGKILL);
}

int main(int argc, char** argv) {
    double settleS = 5, idleS = 0, timeoutS = 60;
    int port = 0;
    long pageColour = -1;
    const char* comm = NULL;
    const char* smapsDir = NULL;
    int i = 1;
    for (; i < argc; i++) {
        if (!strcmp(argv[i], "--")) {
            i++;
            break;
        } else if (!strcmp(argv[i], "--settle") && i + 1 < argc) {
            settleS = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--idle") && i + 1 < argc) {
            idleS = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--timeout") && i + 1 < argc) {
            timeoutS = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--page-colour") && i + 1 < argc) {
            pageColour = strtol(argv[++i], NULL, 16);
        } else if (!strcmp(argv[i], "--connect-port") && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--connect-comm") && i + 1 < argc) {
            comm = argv[++i];
        } else if (!strcmp(argv[i], "--smaps-dir") && i + 1 < argc) {
            smapsDir = argv[++i];
        } else {
            fprintf(stderr, "desktop_probe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: desktop_probe [options] -- PROGRAM ARG...\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "desktop_probe: no display\n");
        return 2;
    }
    XSetErrorHandler(ignoreXErrors);

    double start = nowMs();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[i], argv + i);
        fprintf(stderr, "desktop_probe: cannot run %s: %s\n", argv[i], strerror(errno));
        _exit(127);
    }
    setpgid(child, child);

    double paint = -1, pagePaint = -1, connect = -1, settleAt = -1;
    int pids[MAX_PROCS], n = 1;
    pids[0] = child;
    long tick = 0;
    while (nowMs() - start < timeoutS * 1000) {
        int status;
        if (waitpid(child, &status, WNOHANG) == child) {
            fprintf(stderr, "desktop_probe: %s ended early\n", argv[i]);
            child = -1;
            break;
        }
        if (tick++ % 8 == 0) n = treeOf(child, pids);
        if (port && comm && connect < 0) {
            unsigned long inodes[64];
            int k = connectionInodes(port, inodes, 64);
            for (int p = 0; k && p < n && connect < 0; p++) {
                if (commStartsWith(pids[p], comm) && ownsInode(pids[p], inodes, k))
                    connect = nowMs() - start;
            }
        }
        if (pagePaint < 0) {
            XWindowAttributes a = {0};
            Window w = findWindow(dpy, pids, n, &a);
            struct Middle m = {0, 0};
            if (w != None) m = lookAtMiddle(dpy, w, &a, pageColour);
            if (m.content && paint < 0) paint = nowMs() - start;
            if (m.content && (pageColour < 0 || m.showsWanted)) {
                pagePaint = nowMs() - start;
                settleAt = nowMs() + settleS * 1000;
            }
        }
        if (pagePaint >= 0 && (!port || connect >= 0) && nowMs() >= settleAt) break;
        pause4ms();
    }

    printf(paint >= 0 ? "first_paint_ms=%.0f\n" : "first_paint_ms=none\n", paint);
    printf(pagePaint >= 0 ? "page_paint_ms=%.0f\n" : "page_paint_ms=none\n", pagePaint);
    if (port && comm) printf(connect >= 0 ? "connect_ms=%.0f\n" : "connect_ms=none\n", connect);
    if (child > 0) {
        n = treeOf(child, pids);
        long privateTotal = 0, dirtyTotal = 0, pssTotal = 0;
        printf("memory_by_process=");
        for (int p = 0; p < n; p++) {
            struct Memory m = memoryOf(pids[p]);
            privateTotal += m.privateKib;
            dirtyTotal += m.dirtyKib;
            pssTotal += m.pssKib;
            char name[64];
            commOf(pids[p], name, sizeof name);
            printf("%s%s:%ld:%ld", p ? "," : "", name, m.privateKib, m.pssKib);
            if (smapsDir) copySmaps(pids[p], smapsDir);
        }
        printf("\nprivate_kib=%ld\ndirty_kib=%ld\npss_kib=%ld\nprocesses=%d\n", privateTotal, dirtyTotal,
               pssTotal, n);
        if (idleS > 0 && pagePaint >= 0) {
            /* A process that starts meanwhile is counted whole (the tree is read again every
               second); one that ends meanwhile takes its time with it. */
            long before[MAX_PROCS] = {0}, used = 0;
            for (int p = 0; p < n; p++) before[p] = cpuTicks(pids[p]);
            double from = nowMs();
            while (nowMs() - from < idleS * 1000) {
                struct timespec t = {1, 0};
                nanosleep(&t, NULL);
                int fresh[MAX_PROCS];
                int m = treeOf(child, fresh);
                for (int q = 0; q < m; q++)
                    if (!inTree(fresh[q], pids, n) && n < MAX_PROCS) before[n] = 0, pids[n++] = fresh[q];
            }
            double elapsed = nowMs() - from;
            for (int p = 0; p < n; p++) {
                long now = cpuTicks(pids[p]);
                if (now >= before[p]) used += now - before[p];
            }
            double ticksPerSecond = (double)sysconf(_SC_CLK_TCK);
            printf("idle_cpu_pct=%.2f\n", 100.0 * (used / ticksPerSecond) / (elapsed / 1000.0));
        }
        fflush(stdout);
        endTree(child);
    }
    XCloseDisplay(dpy);
    return pagePaint >= 0 ? 0 : 1;
}
