<?php
// Loads the configuration of the WordPress installation in $root with only
// its basic database layer (no plugins, no themes), discarding anything it
// prints, and checks the database constants. Put in front of the programs
// that need it; each program defines vantor_fail() with its own prefix.
function vantor_load_wordpress($root)
{
    $loader = rtrim($root, "/\\") . DIRECTORY_SEPARATOR . 'wp-load.php';
    if (!is_file($loader)) {
        vantor_fail('wp-load.php was not found in the configured WordPress root');
    }
    if (!defined('SHORTINIT')) {
        define('SHORTINIT', true);
    }
    // WordPress ends the process with status 0 and an HTML page when it
    // cannot reach its database; that must read as a failure here.
    $GLOBALS['vantor_loading'] = true;
    register_shutdown_function(function () {
        if (empty($GLOBALS['vantor_loading'])) {
            return;
        }
        $page = '';
        while (ob_get_level() > 0) {
            $page = ob_get_clean() . $page;
        }
        // WordPress's error page puts its message in the first heading.
        $reason = 'WordPress stopped while loading';
        $text = preg_match('/<h1[^>]*>(.*?)<\/h1>/si', $page, $m) ? $m[1] : $page;
        foreach (preg_split('/\R/', html_entity_decode(strip_tags($text))) as $line) {
            $line = trim($line);
            if ($line !== '') {
                $reason = substr($line, 0, 200);
                break;
            }
        }
        $GLOBALS['vantor_loading'] = false;
        vantor_fail('WordPress configuration could not be loaded: ' . $reason);
    });
    ob_start();
    try {
        require_once $loader;
    } catch (Throwable $e) {
        ob_end_clean();
        $GLOBALS['vantor_loading'] = false;
        vantor_fail('WordPress configuration could not be loaded: ' . $e->getMessage());
    }
    ob_end_clean();
    $GLOBALS['vantor_loading'] = false;
    foreach (array('DB_NAME', 'DB_USER', 'DB_PASSWORD', 'DB_HOST') as $constant) {
        if (!defined($constant)) {
            vantor_fail($constant . ' is missing from the WordPress configuration');
        }
    }
}
