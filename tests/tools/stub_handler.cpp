// Placeholder; the manager's process tests define what it records.
int main() { return 0; }
