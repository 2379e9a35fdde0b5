<?php
// Lists every regular file under a folder as [relative path, size, mtime]
// triples for the comparison with a backup. Runs with sw_walk (scanwalk.php)
// in front of it. Argument: the folder.
error_reporting(0);
ini_set('display_errors', '0');
set_time_limit(0);

$root = isset($argv[1]) ? rtrim($argv[1], '/') : '';
$skip = array('node_modules' => 1, '.git' => 1, 'cache' => 1, 'wp-content/cache' => 1,
    'wp-content/backup' => 1, 'wp-content/backups' => 1, 'wp-content/updraft' => 1,
    'wp-content/ai1wm-backups' => 1, 'wp-content/uploads/backup' => 1, 'wp-content/upgrade' => 1);
$list = array();
sw_walk($root, $skip, 300000, function ($rel, $name) { return true; },
    function ($path, $rel, $name, $st) use (&$list) { $list[] = array($rel, $st['size'], $st['mtime']); });
echo json_encode($list, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE
    | JSON_PARTIAL_OUTPUT_ON_ERROR), "\n";
