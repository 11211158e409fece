#!/usr/bin/env tclsh
# showcal: a calendar file of the Tcl calendar program (format version 2.0,
# as the stand-in writes it) in a form a person reads: one line per item,
# sorted by date and time, with its date, time, length, repeat and text.
#
#   tclsh scripts/showcal.tcl CALFILE
#
# Exit status: 0 shown; 1 a file that cannot be read or is not such a
# calendar (the reason on standard error); 2 usage.

proc fail {why} {
    puts stderr "showcal: $why"
    exit 1
}

# ---- dates ----

proc leap {y} { expr {($y % 4 == 0 && $y % 100 != 0) || $y % 400 == 0} }

proc days_in {m y} {
    if {$m == 2} { return [expr {[leap $y] ? 29 : 28}] }
    if {$m in {4 6 9 11}} { return 30 }
    return 31
}

# Days since 1 March of year 0 (proleptic Gregorian), for sorting and weekdays.
proc day_number {d m y} {
    if {$m <= 2} { incr y -1; incr m 12 }
    expr {365 * $y + $y / 4 - $y / 100 + $y / 400 + (153 * ($m - 3) + 2) / 5 + $d - 1}
}

# A date of the file (d/m/y) as {day-number ISO-text weekday-name}.
proc parse_date {text} {
    if {![regexp {^0*(\d{1,2})/0*(\d{1,2})/(\d{4})$} $text -> d m y]} {
        error "bad date \"$text\""
    }
    set y [scan $y %d]
    if {$m < 1 || $m > 12 || $d < 1 || $d > [days_in $m $y]} { error "bad date \"$text\"" }
    set n [day_number $d $m $y]
    # Day number 0 (1 March of year 0) was a Wednesday.
    set wd [lindex {Wed Thu Fri Sat Sun Mon Tue} [expr {$n % 7}]]
    list $n [format %04d-%02d-%02d $y $m $d] $wd $d $m
}

proc iso {date} { lindex $date 1 }

set weekday_names {{} Sunday Monday Tuesday Wednesday Thursday Friday Saturday}
set month_names {{} Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec}

proc ordinal {n} {
    set tail th
    if {$n % 100 < 11 || $n % 100 > 13} {
        switch -- [expr {$n % 10}] { 1 { set tail st } 2 { set tail nd } 3 { set tail rd } }
    }
    return $n$tail
}

proc need_int {word what {min 0} {max 100000}} {
    if {![string is integer -strict $word] || $word < $min || $word > $max} {
        error "bad $what \"$word\""
    }
    scan $word %d
}

# ---- the file ----

# Reads the next "Key [value]" from the text at index i (after blanks):
# {key value next} with value unescaped, {] {} next} at the "]" that closes
# an item, {{} {} i} at the end of the text. Items open with "Appt [" or
# "Note [" and carry no value of their own.
proc next_pair {text i} {
    set len [string length $text]
    while {$i < $len && [string is space [string index $text $i]]} { incr i }
    if {$i >= $len} { return [list {} {} $i] }
    if {[string index $text $i] eq "\]"} { return [list "\]" {} [expr {$i + 1}]] }
    set open [string first "\[" $text $i]
    if {$open < 0} { error "no value after \"[string range $text $i [expr {$i + 20}]]\"" }
    set key [string trimright [string range $text $i [expr {$open - 1}]]]
    if {$key eq "" || [regexp {\s|\]} $key]} { error "bad key \"$key\"" }
    if {$key in {Appt Note}} { return [list $key {} [expr {$open + 1}]] }
    set value ""
    for {set j [expr {$open + 1}]} {$j < $len} {incr j} {
        set c [string index $text $j]
        if {$c eq "\\"} {
            if {[incr j] >= $len} break
            append value [string index $text $j]
        } elseif {$c eq "\]"} {
            return [list $key $value [expr {$j + 1}]]
        } elseif {$c eq "\["} {
            error "unescaped \"\[\" in the value of \"$key\""
        } else {
            append value $c
        }
    }
    error "the value of \"$key\" is not closed"
}

# The repeat rule of a Dates value as a dict: kind, its words, and the
# range (start, finish) and exception dates that follow it.
proc parse_rule {text} {
    set w [regexp -all -inline {\S+} $text]
    set n [llength $w]
    set rule [dict create kind [lindex $w 0] start {} finish {} deleted {}]
    set i 1
    switch -- [lindex $w 0] {
        Empty {}
        Single {
            dict set rule anchor [parse_date [lindex $w 1]]
            set i 2
        }
        Days - Months {
            dict set rule anchor [parse_date [lindex $w 1]]
            dict set rule every [need_int [lindex $w 2] interval 1]
            set i 3
        }
        WeekDays {
            set days {}
            while {$i < $n && [lindex $w $i] ni {Months End Start Finish Deleted}} {
                lappend days [need_int [lindex $w $i] weekday 1 7]
                incr i
            }
            if {[lindex $w $i] ne "Months"} { error "weekdays without months" }
            incr i
            set months {}
            while {$i < $n && [string is integer -strict [lindex $w $i]]} {
                lappend months [need_int [lindex $w $i] month 1 12]
                incr i
            }
            dict set rule days [lsort -integer -unique $days]
            dict set rule months [lsort -integer -unique $months]
        }
        ComplexMonths {
            if {$n < 7} { error "short ComplexMonths rule" }
            dict set rule every [need_int [lindex $w 1] interval 1]
            dict set rule count [need_int [lindex $w 2] count 1 31]
            dict set rule anchor [parse_date [lindex $w 3]]
            dict set rule dir [lindex $w 4]
            dict set rule by [lindex $w 5]
            dict set rule wd [need_int [lindex $w 6] weekday 1 7]
            if {[dict get $rule dir] ni {Forward Backward} || [dict get $rule by] ni {ByDay ByWeek}} {
                error "bad ComplexMonths rule \"[join [lrange $w 4 5]]\""
            }
            set i 7
        }
        default { error "unknown repeat \"[lindex $w 0]\"" }
    }
    while {$i < $n} {
        set word [lindex $w $i]
        switch -- $word {
            End {
                if {$i != $n - 1} { error "words after End in dates" }
                return $rule
            }
            Start - Finish {
                dict set rule [string tolower $word] [parse_date [lindex $w $i+1]]
            }
            Deleted { dict lappend rule deleted [parse_date [lindex $w $i+1]] }
            default { error "unexpected \"$word\" in dates" }
        }
        incr i 2
    }
    error "dates without End"
}

# Every item of the calendar text, as dicts: kind, start, length, text, rule.
proc parse_calendar {text} {
    if {![regexp {^\s*Calendar\s*\[v2\.0\]} $text head]} { error "not a version 2.0 calendar" }
    set i [string length $head]
    set items {}
    while 1 {
        lassign [next_pair $text $i] key value i
        if {$key eq ""} { return $items }
        if {$key eq "\]"} { error "a \"\]\" outside any item" }
        if {$key ni {Appt Note}} continue  ;# a calendar option
        set item [dict create kind $key text {}]
        set dates 0
        while 1 {
            lassign [next_pair $text $i] k v i
            if {$k eq ""} { error "an item is not closed" }
            if {$k eq "\]"} break
            if {$k in {Appt Note}} { error "an item inside an item" }
            if {$dates} continue  ;# the item's own options
            switch -- $k {
                Start { dict set item start [need_int $v "start time" 0 1439] }
                Length { dict set item length [need_int $v length 0 1440] }
                Contents { dict set item text $v }
                Dates {
                    dict set item rule [parse_rule $v]
                    set dates 1
                }
            }
        }
        if {!$dates} { error "an item without dates" }
        if {$key eq "Appt" && !([dict exists $item start] && [dict exists $item length])} {
            error "an appointment without start or length"
        }
        lappend items $item
    }
}

# ---- the lines ----

proc repeat_text {rule} {
    global weekday_names month_names
    set kind [dict get $rule kind]
    set anchor [expr {[dict exists $rule anchor] ? [dict get $rule anchor] : {}}]
    set every [expr {[dict exists $rule every] ? [dict get $rule every] : 1}]
    switch -- $kind {
        Empty { set t never }
        Single { set t once }
        Days { set t [expr {$every == 1 ? "daily" : "every $every days"}] }
        Months {
            if {$every % 12 == 0} {
                set t [expr {$every == 12 ? "yearly" : "every [expr {$every / 12}] years"}]
            } else {
                set t [expr {$every == 1 ? "monthly" : "every $every months"}]
                append t " on the [ordinal [lindex $anchor 3]]"
            }
        }
        WeekDays {
            set names {}
            foreach d [dict get $rule days] { lappend names [string range [lindex $weekday_names $d] 0 2] }
            set t [expr {[llength $names] == 7 ? "daily" : "weekly on [join $names {, }]"}]
            set months [dict get $rule months]
            if {$months ne {1 2 3 4 5 6 7 8 9 10 11 12}} {
                set m {}
                foreach x $months { lappend m [lindex $month_names $x] }
                append t " in " [expr {$m eq {} ? "no month" : [join $m {, }]}]
            }
        }
        ComplexMonths {
            set count [dict get $rule count]
            set back [expr {[dict get $rule dir] eq "Backward"}]
            set which [expr {$back ? ($count == 1 ? "last" : "[ordinal $count] last") : [ordinal $count]}]
            if {[dict get $rule by] eq "ByDay"} {
                set on [expr {$back ? "the $which day" : "the $which"}]
            } else {
                set on "the $which [lindex $weekday_names [dict get $rule wd]]"
            }
            if {$every % 12 == 0} {
                set t [expr {$every == 12 ? "yearly" : "every [expr {$every / 12}] years"}]
                append t " on $on of [lindex $month_names [lindex $anchor 4]]"
            } else {
                set t "[expr {$every == 1 ? "monthly" : "every $every months"}] on $on"
            }
        }
    }
    set start [dict get $rule start]
    if {$start ne {} && ($anchor eq {} || [lindex $start 0] != [lindex $anchor 0]) && $kind ne "WeekDays"} {
        append t ", from " [iso $start]
    }
    if {[dict get $rule finish] ne {}} { append t ", until " [iso [dict get $rule finish]] }
    set del [dict get $rule deleted]
    if {$del ne {}} {
        set d {}
        foreach x $del { lappend d [iso $x] }
        append t ", except " [join $d {, }]
    }
    return $t
}

# Control characters of a text as escapes, so each item keeps to its line.
proc visible {text} {
    set out ""
    foreach c [split $text ""] {
        scan $c %c code
        if {$c eq "\n"} {
            append out {\n}
        } elseif {$c eq "\t"} {
            append out {\t}
        } elseif {$code < 0x20 || ($code >= 0x7F && $code < 0xA0)} {
            append out [format {\x%02x} $code]
        } else {
            append out $c
        }
    }
    return $out
}

proc duration {minutes} {
    set h [expr {$minutes / 60}]
    set m [expr {$minutes % 60}]
    if {$h && $m} { return "$h h $m min" }
    if {$h} { return "$h h" }
    return "$m min"
}

if {$argc != 1} {
    puts stderr "usage: showcal CALFILE"
    exit 2
}
set file [lindex $argv 0]
# The calendar's bytes are the handheld's (one byte, one character); they
# are shown in the terminal's encoding.
# A name is only a name: "open" would run one that begins with "|" as a
# pipeline, and take a leading "~" for a home directory.
set path $file
if {[string index $path 0] in {| ~}} { set path ./$path }
if {![file isfile $path]} {
    fail "cannot read $file: [expr {[file exists $path] ? {not a regular file} : {no such file}}]"
}
if {[catch {
    set f [open $path r]
    fconfigure $f -encoding iso8859-1 -translation lf
    set text [read $f]
    close $f
} why]} {
    fail "cannot read $file: $why"
}
if {[catch {parse_calendar $text} items]} { fail "$file: bad calendar file: $items" }

set rows {}
set seq 0
foreach item $items {
    set rule [dict get $item rule]
    set first [expr {[dict exists $rule anchor] ? [dict get $rule anchor] : [dict get $rule start]}]
    if {$first eq {}} {
        set date -
        set key 0
    } else {
        set date "[lindex $first 2] [iso $first]"
        set key [lindex $first 0]
    }
    if {[dict get $item kind] eq "Appt"} {
        set s [dict get $item start]
        set time [format %02d:%02d [expr {$s / 60}] [expr {$s % 60}]]
        set length [duration [dict get $item length]]
        set order $s
    } else {
        set time "all day"
        set length -
        set order -1
    }
    lappend rows [list $key $order [incr seq] $date $time $length [repeat_text $rule] \
                      [visible [dict get $item text]]]
}
set rows [lsort -integer -index 0 [lsort -integer -index 1 [lsort -integer -index 2 $rows]]]

set head [list date time length repeat text]
set width {4 4 6 6}
foreach row $rows {
    set w {}
    foreach col [lrange $row 3 6] had $width { lappend w [expr {max($had, [string length $col])}] }
    set width $w
}
set fmt "%-[lindex $width 0]s  %-[lindex $width 1]s  %-[lindex $width 2]s  %-[lindex $width 3]s  %s"
set out "[format $fmt {*}$head]\n"
# Trailing blanks are cut only where no text follows: a text keeps its own.
foreach row $rows {
    set line [format $fmt {*}[lrange $row 3 7]]
    append out [expr {[lindex $row 7] eq "" ? [string trimright $line] : $line}] "\n"
}
append out "[llength $rows] item[expr {[llength $rows] == 1 ? {} : {s}}]\n"
# A reader that went away (showcal ... | head) ends it quietly.
if {[catch {puts -nonewline $out; flush stdout} why]} {
    if {![string match "*broken pipe*" $why]} { fail "cannot write: $why" }
    exit 1
}
