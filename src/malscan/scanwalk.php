<?php
// Depth-first walk shared by the scanner's programs. Symbolic links are never
// followed, a directory is walked once by its real path, and nothing outside
// the real root is entered. $skip holds relative paths and names of
// directories left out; $onDir is asked about every other subdirectory and
// may veto it; $onFile gets every regular file with its lstat result.
function sw_walk($root, $skip, $limit, $onDir, $onFile) {
    $rootReal = realpath($root);
    if ($rootReal === false) return 0;
    $rootPrefix = rtrim($rootReal, '/') . '/';
    $seen = array();
    $stack = array($root);
    $files = 0;
    while ($stack && $files < $limit) {
        $dir = array_pop($stack);
        $real = realpath($dir);
        if ($real === false || isset($seen[$real])) continue;
        if (strpos(rtrim($real, '/') . '/', $rootPrefix) !== 0) continue;
        $seen[$real] = true;
        $names = @scandir($dir);
        if ($names === false) continue;
        $relDir = $dir === $root ? '' : substr($dir, strlen($root) + 1) . '/';
        foreach ($names as $name) {
            if ($name === '.' || $name === '..') continue;
            $path = $dir . '/' . $name;
            $st = @lstat($path);
            if ($st === false) continue;
            $type = $st['mode'] & 0170000;
            if ($type === 0040000) {
                $rel = $relDir . $name;
                if (isset($skip[$rel]) || isset($skip[$name])) continue;
                if ($onDir($rel, $name) !== false) $stack[] = $path;
            } elseif ($type === 0100000) {
                $files++;
                $onFile($path, $relDir . $name, $name, $st);
            }
        }
        // PHP keeps every path it opened in a cache of fixed width; on a
        // large site its lookups grow slower than the reading itself.
        clearstatcache(true);
    }
    return $files;
}
