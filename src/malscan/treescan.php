<?php
// The file tree scan: walks a WordPress folder and prints one JSON object
// with what it found. Runs with sw_walk (scanwalk.php) in front of it.
// Arguments: root, recent days, maximum bytes of PHP content read.
error_reporting(0);
ini_set('display_errors', '0');
set_time_limit(0);

// Every heading and explanation this program writes.
$SW_TEXT = array(
    'hidden-dir' => array('Hidden directory',
        'Directories whose names start with a dot are hidden in most file browsers. WordPress never creates them; hosting panels sometimes do, and so do intruders who want a place nobody looks.'),
    'double-extension' => array('PHP hidden behind another extension',
        'A name like ".php.jpg" slips past upload filters that only look at the last extension, and some servers still run it as PHP. It has no legitimate use.'),
    'htaccess-redirect' => array('Redirect to another site in .htaccess',
        'This rule sends visitors to an external address. Injected redirects often fire only for visitors arriving from search engines, so the owner never sees them.'),
    'htaccess-cloak' => array('Rule that treats search engines differently',
        'This rule looks at the search-engine user agent or referrer. Serving search engines something other than visitors is the shape of cloaking, used to push spam into search results.'),
    'htaccess-php-uploads' => array('PHP execution enabled inside uploads',
        'WordPress never needs PHP to run inside uploads. A handler here makes any planted script in the uploads folder reachable from the web.'),
    'ini-prepend' => array('PHP configured to run a file before every request',
        'This setting runs a file ahead of, or after, every PHP request. A backdoor set up this way stays active without touching any WordPress file.'),
    'php-in-uploads' => array('PHP file inside uploads',
        'The uploads folder holds media. PHP there is the most common place for a backdoor, because anything uploaded through a weak plugin lands here.'),
    'padded-file' => array('PHP file padded with blank space',
        'The opening tag is followed by hundreds of blank lines or spaces. Padding like this pushes code out of sight in an editor and has no honest purpose.'),
    'unknown-root-php' => array('PHP file at the site root that is not part of WordPress',
        'WordPress ships a fixed set of files at its root. This one was put there by a person, a plugin or an intruder; make sure you know which.'),
    'recent-change' => array('',
        'Files here change only when WordPress or a plugin is updated. If no update ran in this period, find out what changed it.'),
    'ceiling' => array('',
        'The scan stops taking new folders at this many files, so the rest of the site was not examined.'),
    'recent-change-more' => array('',
        'Only the first 40 recent changes are listed. A recent update explains most of them.'),
);

// name => [title, pattern, key word, always critical, detail]. Each pattern
// contains its key word (matched case-insensitively), so a file without the
// word is not searched for the pattern: one quick literal search instead of a
// full regex pass for most files.
$SW_PATTERNS = array(
    'eval-decode' => array('Self-decoding code',
        '/\beval\s*\(\s*(base64_decode|gzinflate|gzuncompress|str_rot13|gzdecode|strrev|hex2bin|rawurldecode|urldecode)\s*\(/i',
        'eval', true,
        'The code decodes itself right before running it. Legitimate plugins almost never do this; backdoors almost always do.'),
    'eval-var' => array('eval() on a variable', '/\beval\s*\(\s*\$[A-Za-z_]/i', 'eval', false,
        'This runs whatever the variable holds as PHP. It is rare in honest code and the usual way injected code is executed.'),
    // Only a bare variable (or one of its elements) as the whole argument:
    // assert() on an expression is an ordinary check, WordPress has several.
    'assert-var' => array('assert() on a variable', '/\bassert\s*\(\s*\$[A-Za-z_]\w*(?:\s*\[[^\]]*\])*\s*\)/i', 'assert', false,
        'In older PHP, assert() on a string evaluates it like eval() does, without looking like eval.'),
    'preg-e' => array('preg_replace with /e modifier',
        '/preg_replace\s*\([^,]*[\'"][^\'"]*\/[a-z]*e[a-z]*[\'"]\s*,/i', 'preg_replace', true,
        'The /e modifier evaluates the replacement as PHP. It was removed from PHP, so code that uses it is very old or hiding something.'),
    'create-func' => array('create_function() (removed from PHP, used by old malware)', '/\bcreate_function\s*\(/i',
        'create_function', false,
        'create_function() compiles a string into a function at run time. It was removed in PHP 8; old malware relies on it.'),
    'request-exec' => array('Runs a shell command from a request',
        '/\b(system|exec|shell_exec|passthru|popen|proc_open)\s*\(\s*\$_(GET|POST|REQUEST|COOKIE)\b/i', '$_', true,
        'A shell command built directly from request data lets anyone who calls this file run commands on the server. That is a web shell.'),
    // The call must follow the name directly; with space allowed, prose in
    // a comment such as "$key (the key)" counts as a call.
    'var-call' => array('Calls a function named by a request',
        '/(\$_(GET|POST|REQUEST|COOKIE)\s*\[[^\]]+\]\s*\(|(\$[A-Za-z_]\w*)\s*=\s*\$_(GET|POST|REQUEST|COOKIE)\s*\[[^\]]+\]\s*;[\s\S]{0,200}?\3\()/i',
        '$_', true,
        'The function to call comes from the request, which lets a visitor run any function on the server.'),
    'long-b64' => array('Very long encoded string', '/[\'"][A-Za-z0-9+\/]{400,}={0,2}[\'"]/', '', false,
        'A quoted run of hundreds of base64 characters is usually encoded code or an embedded binary, though some libraries embed fonts or images this way.'),
    'chr-concat' => array('String built from chr() calls', '/(chr\s*\(\s*\d+\s*\)\s*\.\s*){8,}/i', 'chr', false,
        'Building a string one character code at a time hides a word such as "eval" from a text search.'),
    'globals-arr' => array('Obfuscated call through $GLOBALS',
        '/\$GLOBALS\s*\[\s*[\'"][^\'"]+[\'"]\s*\]\s*\[\s*\d+\s*\]\s*\(/i', '$globals', false,
        'Calling a function through an indexed entry of the globals array is a common way to obfuscate what runs.'),
    'file-put-remote' => array('Writes a file fetched from elsewhere',
        '/file_put_contents\s*\([^;]*\b(file_get_contents|curl_exec)\s*\(/i', 'file_put_contents', false,
        'This writes content fetched from an address to a file. Some updaters do this; every dropper does.'),
);

$SW_PHP_EXT = array('php' => 1, 'php3' => 1, 'php4' => 1, 'php5' => 1, 'php7' => 1, 'php8' => 1,
    'phtml' => 1, 'phar' => 1, 'phps' => 1);
$SW_SKIP = array('node_modules' => 1, '.git' => 1, '.svn' => 1, 'cache' => 1, 'wp-content/cache' => 1,
    'wp-content/backup' => 1, 'wp-content/backups' => 1, 'wp-content/updraft' => 1,
    'wp-content/ai1wm-backups' => 1, 'wp-content/uploads/backup' => 1);
$SW_ROOT_FILES = array('index.php' => 1, 'wp-activate.php' => 1, 'wp-blog-header.php' => 1,
    'wp-comments-post.php' => 1, 'wp-config.php' => 1, 'wp-config-sample.php' => 1, 'wp-cron.php' => 1,
    'wp-links-opml.php' => 1, 'wp-load.php' => 1, 'wp-login.php' => 1, 'wp-mail.php' => 1,
    'wp-settings.php' => 1, 'wp-signup.php' => 1, 'wp-trackback.php' => 1, 'xmlrpc.php' => 1,
    'wp-cli.local.php' => 1, 'wp-cli.yml' => 1);
$SW_CEILING = 250000;
$SW_RECENT_CAP = 40;

function sw_print($value) {
    echo json_encode($value, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE
        | JSON_PARTIAL_OUTPUT_ON_ERROR), "\n";
}

function sw_cut($line) {
    return strlen($line) > 220 ? substr($line, 0, 200) . " \u{2026}" : $line;
}

function sw_finding($severity, $kind, $path, $title, $detail, $evidence = '', $st = null) {
    return array('severity' => $severity, 'kind' => $kind, 'path' => $path, 'title' => $title,
        'detail' => $detail, 'evidence' => $evidence,
        'modified' => $st ? gmdate('c', $st['mtime']) : '', 'size' => $st ? $st['size'] : 0);
}

$root = isset($argv[1]) ? rtrim($argv[1], '/') : '';
$days = isset($argv[2]) ? (int)$argv[2] : 7;
$maxBytes = isset($argv[3]) ? (int)$argv[3] : 2097152;
if ($days < 1) $days = 7;
if ($maxBytes < 1) $maxBytes = 2097152;

if ($root === '' || !is_dir($root)) {
    sw_print(array('error' => 'The site folder was not found on the server.'));
    exit(0);
}
if (!is_file($root . '/wp-config.php') && !is_file(dirname($root) . '/wp-config.php')) {
    sw_print(array('error' => 'No wp-config.php in the site folder, so this does not look like a WordPress site.'));
    exit(0);
}

$cutoff = time() - $days * 86400;
$findings = array();
$phpFiles = 0;
$recent = 0;
// The key words as regexes: PCRE finds a literal far faster than stripos,
// which lowercases a copy of the whole file for every call.
$SW_KEYS = array();
foreach ($SW_PATTERNS as $p) {
    if ($p[2] !== '') $SW_KEYS[$p[2]] = '/' . preg_quote($p[2], '/') . '/i';
}

$onDir = function ($rel, $name) use (&$findings, $SW_TEXT) {
    if ($name[0] === '.' && $name !== '.well-known') {
        $findings[] = sw_finding('warning', 'hidden-dir', $rel, $SW_TEXT['hidden-dir'][0], $SW_TEXT['hidden-dir'][1]);
    }
    return true;
};

$onFile = function ($path, $rel, $name, $st) use (&$findings, &$phpFiles, &$recent, $SW_TEXT, $SW_PATTERNS,
        $SW_KEYS, $SW_PHP_EXT, $SW_ROOT_FILES, $SW_RECENT_CAP, $maxBytes, $cutoff, $days) {
    $lower = strtolower($name);
    $dot = strrpos($lower, '.');
    $ext = $dot === false ? '' : substr($lower, $dot + 1);
    $inUploads = strncmp($rel, 'wp-content/uploads/', 19) === 0;
    $inCore = strncmp($rel, 'wp-admin/', 9) === 0 || strncmp($rel, 'wp-includes/', 12) === 0;
    $isPHP = isset($SW_PHP_EXT[$ext]);
    $t = $SW_TEXT;

    if ($dot !== false && preg_match('/\.(php|phtml|phar)\.[a-z0-9]{2,5}$/i', $lower)) {
        $findings[] = sw_finding('critical', 'double-extension', $rel, $t['double-extension'][0],
            $t['double-extension'][1], '', $st);
    }

    if ($lower === '.htaccess' || $lower === '.user.ini' || $lower === 'php.ini') {
        $text = @file_get_contents($path, false, null, 0, 65536);
        if ($text === false) return;
        if (preg_match('/^\s*(RewriteRule|Redirect(Match|Permanent)?)\s+.*https?:\/\/[^\s"\']+/mi', $text, $m)) {
            $findings[] = sw_finding('critical', 'htaccess-redirect', $rel, $t['htaccess-redirect'][0],
                $t['htaccess-redirect'][1], trim($m[0]), $st);
        } elseif (preg_match('/^\s*Rewrite(Cond|Rule)\s+.*(HTTP_USER_AGENT|HTTP_REFERER).*(google|bing|yahoo)/mi', $text, $m)) {
            $findings[] = sw_finding('warning', 'htaccess-cloak', $rel, $t['htaccess-cloak'][0],
                $t['htaccess-cloak'][1], trim($m[0]), $st);
        }
        if ($inUploads && preg_match('/(AddHandler|AddType|SetHandler)\s+.*php/i', $text, $m)) {
            $findings[] = sw_finding('critical', 'htaccess-php-uploads', $rel, $t['htaccess-php-uploads'][0],
                $t['htaccess-php-uploads'][1], trim($m[0]), $st);
        }
        if (preg_match('/^\s*(auto_prepend_file|auto_append_file)\s*=/mi', $text, $m)) {
            $findings[] = sw_finding('critical', 'ini-prepend', $rel, $t['ini-prepend'][0], $t['ini-prepend'][1],
                trim($m[0]), $st);
        }
        return;
    }

    if ($isPHP) {
        $phpFiles++;
        if ($inUploads) {
            $findings[] = sw_finding('critical', 'php-in-uploads', $rel, $t['php-in-uploads'][0],
                $t['php-in-uploads'][1], '', $st);
        }
        $size = $st['size'];
        if ($size > 0 && $size <= $maxBytes) {
            // Reading exactly the listed size saves the reads that look for the end.
            $content = @file_get_contents($path, false, null, 0, $size);
            if ($content !== false) {
                $has = array();
                foreach ($SW_KEYS as $key => $re) $has[$key] = preg_match($re, $content) === 1;
                foreach ($SW_PATTERNS as $pname => $p) {
                    if ($p[2] !== '' && !$has[$p[2]]) continue;
                    if (!preg_match($p[1], $content, $m, PREG_OFFSET_CAPTURE)) continue;
                    $at = $m[0][1];
                    $lineNo = 1 + substr_count($content, "\n", 0, $at);
                    $start = $at === 0 ? false : strrpos($content, "\n", $at - strlen($content) - 1);
                    $start = $start === false ? 0 : $start + 1;
                    $end = strpos($content, "\n", $at);
                    $line = $end === false ? substr($content, $start) : substr($content, $start, $end - $start);
                    $severity = ($inUploads || $inCore || $p[3]) ? 'critical' : 'warning';
                    $findings[] = sw_finding($severity, 'code-' . $pname, $rel, $p[0], $p[4],
                        'line ' . $lineNo . ': ' . sw_cut(trim($line)), $st);
                }
                if (preg_match('/^<\?php[ \t]*\n(?:[ \t]*\n){40,}/', $content)
                        || preg_match('/^<\?php[ \t]{200,}/', $content)) {
                    $findings[] = sw_finding('warning', 'padded-file', $rel, $t['padded-file'][0],
                        $t['padded-file'][1], '', $st);
                }
            }
        }
        if (strpos($rel, '/') === false && !isset($SW_ROOT_FILES[$lower])) {
            $findings[] = sw_finding('warning', 'unknown-root-php', $rel, $t['unknown-root-php'][0],
                $t['unknown-root-php'][1], '', $st);
        }
    }

    // Only the first few are listed; the rest are counted, not built.
    if ($st['mtime'] > $cutoff && ($inCore || ($isPHP && strncmp($rel, 'wp-content/plugins/', 19) === 0))
            && ++$recent <= $SW_RECENT_CAP) {
        $findings[] = sw_finding('info', 'recent-change', $rel, 'Changed in the last ' . $days . ' days',
            $t['recent-change'][1], '', $st);
    }
};

$filesRead = sw_walk($root, $SW_SKIP, $SW_CEILING, $onDir, $onFile);

if ($filesRead >= $SW_CEILING) {
    $findings[] = sw_finding('info', 'ceiling', '', 'Scan stopped at ' . $SW_CEILING . ' files', $SW_TEXT['ceiling'][1]);
}

if ($recent > $SW_RECENT_CAP) {
    $findings[] = sw_finding('info', 'recent-change-more', '', ($recent - $SW_RECENT_CAP) . ' more files changed recently',
        $SW_TEXT['recent-change-more'][1]);
}

sw_print(array('findings' => $findings, 'files_read' => $filesRead, 'php_files' => $phpFiles));
exit(0);
