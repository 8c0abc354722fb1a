// Runs a fuzz target over the files named on the command line (directories
// are walked), once each, for builds without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// main hands each argument to replay, which recurses into directories and reads each file whole
// into a vector before one call to the target; the shared counter and the OR of the returned
// failure flags decide the exit status.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replay(const std::string& path, int* count)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr)
            return 1;
        int failed = 0;
        // Skipping every name that starts with '.' skips "." and "..", which would otherwise
        // recurse forever, and hidden files too.
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                failed |= replay(path + "/" + e->d_name, count);
        closedir(dir);
        return failed;
    }
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return 1;
    std::vector<uint8_t> data;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    // The target's return value is ignored; a failed FUZZ_CHECK aborts the whole run instead.
    LLVMFuzzerTestOneInput(data.data(), data.size());
    (*count)++;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int count = 0;
    int failed = 0;
    for (int i = 1; i < argc; i++)
        failed |= replay(argv[i], &count);
    printf("replayed %d inputs\n", count);
    // An empty directory replays nothing and so still exits 1.
    return failed != 0 || count == 0 ? 1 : 0;
}
