// Entry of the daemon Tidewarden (being written).
int main() { return 0; }
